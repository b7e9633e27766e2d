#include <gtest/gtest.h>

#include "platform/posix/meminfo.h"

namespace {

TEST(ProcMeminfo, ReadsTotalAvailableAndLoad) {
    const char* text =
        "MemTotal:       16303580 kB\nMemFree:          812345 kB\nMemAvailable:    8151790 kB\n";
    const auto status = parse_meminfo(text);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->total_bytes, 16303580ull * 1024);
    EXPECT_EQ(status->available_bytes, 8151790ull * 1024);
    EXPECT_EQ(status->load_percent, 50u);
    EXPECT_FALSE(parse_meminfo("MemTotal: 100 kB\n").has_value());  // no MemAvailable
    EXPECT_FALSE(parse_meminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n").has_value());
    EXPECT_FALSE(meminfo_kib("MemTotalX: 5 kB\n", "MemTotal").has_value());
    EXPECT_EQ(parse_meminfo("MemTotal: 100 kB\nMemAvailable: 100 kB\n")->load_percent, 0u);
}

TEST(ProcStatus, PeakResidentSizeLineIsRead) {
    EXPECT_EQ(meminfo_kib("Name:\tx\nVmPeak:\t   9000 kB\nVmHWM:\t    1234 kB\n", "VmHWM"), 1234u);
    EXPECT_EQ(meminfo_kib("Name:\tx\nState:\tZ (zombie)\n", "VmHWM"), std::nullopt);
}

}  // namespace
