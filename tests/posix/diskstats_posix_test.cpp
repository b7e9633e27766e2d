#include <gtest/gtest.h>

#include "platform/posix/diskstats.h"

namespace {

TEST(Diskstats, ReadsIoTicksOfEveryDevice) {
    const char* text =
        "   8       0 sda 1000 20 30000 400 500 60 70000 800 0 1500 2000 0 0 0 0 0 0\n"
        "   8       1 sda1 10 0 300 4 5 0 70 8 0 15 20\n"
        "   7       0 loop0 1 0 2 0 0 0 0 0 0 7 0\n"
        " 259       0 nvme0n1 5 5 5 5 5 5 5 5 0\n";  // too few fields
    const auto disks = parse_diskstats(text);
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].name, "sda");
    EXPECT_EQ(disks[0].io_ticks_ms, 1500u);
    EXPECT_EQ(disks[2].name, "loop0");
    EXPECT_EQ(disks[2].io_ticks_ms, 7u);
}

TEST(Diskstats, IdleIsTheMeanOverDisksPresentTwice) {
    const std::vector<DiskTicks> first = {{"sda", 1000}, {"sdb", 500}, {"sdc", 0}};
    const std::vector<DiskTicks> second = {{"sda", 1250}, {"sdb", 500}, {"sdd", 9}};
    const auto idle = disk_idle_percent(first, second, 1000);  // sda 75 idle, sdb 100
    ASSERT_TRUE(idle.has_value());
    EXPECT_DOUBLE_EQ(*idle, 87.5);
    EXPECT_FALSE(disk_idle_percent({}, {}, 1000).has_value());
    EXPECT_FALSE(disk_idle_percent(first, second, 0).has_value());
    // A busy count above the window gives a negative idle value; the fragment clamps it.
    EXPECT_DOUBLE_EQ(*disk_idle_percent({{"sda", 0}}, {{"sda", 1100}}, 1000), -10.0);
}

}  // namespace
