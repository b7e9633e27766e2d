// POSIX back end: the memory blocks under /sys/devices/system/memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Installed memory from the online blocks under root ("/" on a live system): their number
// times the block size; nothing without a block size or an online block.
std::optional<uint64_t> installed_memory_kib(const std::string& root);
