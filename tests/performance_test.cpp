#include "collectors/performance.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(CpuAverage, IsTheShareOfNonIdleTimeInTheWindow) {
    const SystemTimes start{1000, 5000, 3000};  // kernel includes idle
    struct Case {
        const char* what;
        std::optional<SystemTimes> first;
        std::optional<SystemTimes> second;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"idle equal to total", start, SystemTimes{1800, 5800, 3000}, 0.0},
        {"no idle time", start, SystemTimes{1000, 5400, 3600}, 100.0},
        {"a quarter busy", start, SystemTimes{1600, 5700, 3100}, 25.0},
        {"no processor time passed", start, start, std::nullopt},
        {"more idle than total", start, SystemTimes{1900, 5800, 3000}, std::nullopt},
        {"first reading missing", std::nullopt, start, std::nullopt},
        {"second reading missing", start, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpu_average(c.first, c.second), c.expected) << c.what;
    }
}

// Hands out scripted readings and records what the collector asked for.
struct ScriptedSystem {
    std::vector<std::optional<SystemTimes>> times;
    std::optional<MemoryStatus> memory;
    std::vector<uint64_t> ticks;
    int times_asked = 0;
    int ticks_asked = 0;
    std::vector<uint32_t> sleeps;

    PerformanceSource source() {
        return {
            [this] {
                return times_asked < static_cast<int>(times.size()) ? times[times_asked++]
                                                                    : std::nullopt;
            },
            [this] { return memory; },
            [this] { return ticks[ticks_asked++]; },
            [this](uint32_t ms) { sleeps.push_back(ms); },
        };
    }
};

TEST(PerformanceFragment, SamplesOneWindowAndOneMemoryReading) {
    ScriptedSystem system;
    system.times = {SystemTimes{1000, 5000, 3000}, SystemTimes{1700, 6000, 3300}};
    system.memory = MemoryStatus{37, 8ull << 30, 1073741823};
    system.ticks = {50000, 53016};
    EXPECT_EQ(performance_fragment(system.source()),
              "{\"performance\":{\"cpu_avg\":46.15,\"sample_ms\":3016},"
              "\"memory_observation\":{\"available_mb\":1023,\"load_percent\":37}}");
    EXPECT_EQ(system.sleeps, std::vector<uint32_t>{3000});
    EXPECT_EQ(system.times_asked, 2);

    system = ScriptedSystem{};
    system.times = {SystemTimes{0, 0, 0}, SystemTimes{0, 0, 0}};
    system.memory = MemoryStatus{100, 1ull << 30, 1073741824};
    system.ticks = {7, 3007};
    EXPECT_EQ(performance_fragment(system.source()),
              "{\"performance\":{\"cpu_avg\":null,\"sample_ms\":3000},"
              "\"memory_observation\":{\"available_mb\":1024,\"load_percent\":100}}");
}

TEST(PerformanceFragment, FailedReadingsAreNullAndTheWindowStillPasses) {
    ScriptedSystem system;
    system.times = {std::nullopt, SystemTimes{1, 2, 3}};
    system.memory = MemoryStatus{20, 1ull << 32, 3ull << 30};
    system.ticks = {100, 3105};
    EXPECT_EQ(performance_fragment(system.source()),
              "{\"performance\":{\"cpu_avg\":null,\"sample_ms\":3005},"
              "\"memory_observation\":{\"available_mb\":3072,\"load_percent\":20}}");
    EXPECT_EQ(system.times_asked, 1) << "no second reading after a failed first one";
    EXPECT_EQ(system.sleeps, std::vector<uint32_t>{3000});

    system = ScriptedSystem{};
    system.times = {SystemTimes{1000, 5000, 3000}, SystemTimes{1000, 5400, 3600}};
    system.ticks = {0, 3001};
    EXPECT_EQ(performance_fragment(system.source()),
              "{\"performance\":{\"cpu_avg\":100.00,\"sample_ms\":3001},"
              "\"memory_observation\":{\"available_mb\":null,\"load_percent\":null}}");
}

}  // namespace
