#include "platform/posix/meminfo.h"

#include "platform/posix/text_files.h"

std::optional<uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
    bool seen = false;
    std::optional<uint64_t> value;
    for_each_line(meminfo, [&](std::string_view line) {
        if (seen || line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ':') {
            return;
        }
        seen = true;
        size_t i = key.size() + 1;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] < '0' || line[i] > '9') return;
        uint64_t number = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            number = number * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        value = number;
    });
    return value;
}

std::optional<MemoryStatus> parse_meminfo(std::string_view meminfo) {
    const auto total = meminfo_kib(meminfo, "MemTotal");
    const auto available = meminfo_kib(meminfo, "MemAvailable");
    if (!total || !available || *total == 0) return std::nullopt;
    MemoryStatus status;
    status.total_bytes = *total * 1024;
    status.available_bytes = *available * 1024;
    const uint64_t used = *total > *available ? *total - *available : 0;
    status.load_percent = static_cast<uint32_t>(used * 100 / *total);
    return status;
}
