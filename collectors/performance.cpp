#include "collectors/performance.h"

std::optional<double> cpu_average(const std::optional<SystemTimes>& first,
                                  const std::optional<SystemTimes>& second) {
    if (!first || !second) return std::nullopt;
    // Kernel time includes idle time; unsigned differences, as the counters only grow.
    const uint64_t total = (second->kernel + second->user) - (first->kernel + first->user);
    const uint64_t idle = second->idle - first->idle;
    if (total == 0 || total < idle) return std::nullopt;
    return static_cast<double>(total - idle) * 100.0 / static_cast<double>(total);
}

JsonFragment performance_fragment(const PerformanceSource& source) {
    const std::optional<SystemTimes> first = source.read_system_times();
    const uint64_t start = source.tick_count_ms();
    source.sleep_ms(kPerformanceWindowMs);
    std::optional<SystemTimes> second;
    if (first) second = source.read_system_times();
    const std::optional<MemoryStatus> memory = source.read_memory_status();
    const std::optional<double> cpu = cpu_average(first, second);
    const uint64_t sample_ms = source.tick_count_ms() - start;

    JsonFragment out = "{\"performance\":{\"cpu_avg\":";
    out += cpu ? format_fixed2(*cpu) : "null";
    out += ",\"sample_ms\":";
    out += format_uint(sample_ms);
    out += "},\"memory_observation\":{\"available_mb\":";
    if (memory) {
        out += format_uint(memory->available_bytes >> 20);
        out += ",\"load_percent\":";
        out += format_uint(memory->load_percent);
    } else {
        out += "null,\"load_percent\":null";
    }
    out += "}}";
    return out;
}

JsonFragment collect_performance() {
    return performance_fragment({read_system_times, read_memory_status, tick_count_ms, sleep_ms});
}
