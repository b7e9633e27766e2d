// POSIX back end: the CPU topology under /sys/devices/system/cpu.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The number of distinct (package, core) pairs of the cpu*/topology directories under root
// ("/" on a live system); nothing when no CPU has both files.
std::optional<uint32_t> count_topology_cores(const std::string& root);
