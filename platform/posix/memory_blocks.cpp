#include "platform/posix/memory_blocks.h"

#include <cstdlib>

#include "platform/posix/text_files.h"

std::optional<uint64_t> installed_memory_kib(const std::string& root) {
    const std::string memory = root + "/sys/devices/system/memory";
    const auto block_text = read_text_file(memory + "/block_size_bytes", 64);
    if (!block_text) return std::nullopt;
    const std::string hex(without_line_feed(*block_text));
    char* end = nullptr;
    const unsigned long long block_size = std::strtoull(hex.c_str(), &end, 16);
    if (block_size == 0 || end == hex.c_str()) return std::nullopt;
    uint64_t online_blocks = 0;
    for (const std::string& name : list_directory(memory).names) {
        if (name.size() < 7 || name.substr(0, 6) != "memory" || !parse_decimal(name.substr(6)))
            continue;
        const auto online = read_text_file(memory + "/" + std::string(name) + "/online", 16);
        if (online && without_line_feed(*online) == "1") ++online_blocks;
    }
    if (online_blocks == 0) return std::nullopt;
    return online_blocks * block_size / 1024;
}
