#include "platform/posix/diskstats.h"

#include "platform/posix/text_files.h"

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > begin) fields.push_back(line.substr(begin, i - begin));
    }
    return fields;
}

}  // namespace

std::vector<DiskTicks> parse_diskstats(std::string_view diskstats) {
    std::vector<DiskTicks> disks;
    for_each_line(diskstats, [&](std::string_view line) {
        const auto fields = fields_of(line);
        // major minor name, then eleven or more counters; io_ticks is the tenth counter.
        if (fields.size() < 13) return;
        const auto ticks = parse_decimal(fields[12]);
        if (ticks) disks.push_back({std::string(fields[2]), *ticks});
    });
    return disks;
}

std::optional<double> disk_idle_percent(const std::vector<DiskTicks>& first,
                                        const std::vector<DiskTicks>& second, uint64_t elapsed_ms) {
    if (elapsed_ms == 0) return std::nullopt;
    double idle_sum = 0;
    size_t disks = 0;
    for (const DiskTicks& after : second) {
        for (const DiskTicks& before : first) {
            if (before.name != after.name) continue;
            const uint64_t busy_ms = after.io_ticks_ms >= before.io_ticks_ms
                                         ? after.io_ticks_ms - before.io_ticks_ms
                                         : 0;
            idle_sum +=
                100.0 - static_cast<double>(busy_ms) * 100.0 / static_cast<double>(elapsed_ms);
            ++disks;
            break;
        }
    }
    if (disks == 0) return std::nullopt;
    return idle_sum / static_cast<double>(disks);
}
