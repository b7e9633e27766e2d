// POSIX back end: the "Key:  value kB" lines of /proc/meminfo and /proc/<pid>/status.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/system_info.h"

// Memory status from /proc/meminfo text: MemTotal and MemAvailable (kB); the load is
// (total - available) * 100 / total. Nothing when either is missing or the total is 0.
std::optional<MemoryStatus> parse_meminfo(std::string_view meminfo);

// The value in kB of one "Key:  value kB" line (/proc/meminfo, /proc/<pid>/status); nothing
// when missing.
std::optional<uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key);
