// Module 17-performance: the average processor load over one three-second window and one
// reading of physical memory.
#pragma once

#include <functional>
#include <optional>

#include "json/json_text.h"
#include "platform/system_info.h"

// The length of the one sampling window.
inline constexpr uint32_t kPerformanceWindowMs = 3000;

// What the collector asks of the system (the functions of platform/system_info.h, or
// stand-ins).
struct PerformanceSource {
    std::function<std::optional<SystemTimes>()> read_system_times;
    std::function<std::optional<MemoryStatus>()> read_memory_status;
    std::function<uint64_t()> tick_count_ms;
    std::function<void(uint32_t)> sleep_ms;
};

// Percent of processor time spent outside idle between two readings; nothing when either
// reading is missing, no processor time passed, or more idle than total time was counted.
std::optional<double> cpu_average(const std::optional<SystemTimes>& first,
                                  const std::optional<SystemTimes>& second);

// Reads the processor times, sleeps one window, reads them again and reads the memory:
// {"performance":{...},"memory_observation":{...}}; never empty.
JsonFragment performance_fragment(const PerformanceSource& source);

// The collector: samples this machine and returns its fragment.
JsonFragment collect_performance();
