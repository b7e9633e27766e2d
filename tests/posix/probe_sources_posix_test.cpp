#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/posix/block_devices.h"
#include "platform/posix/text_files.h"
#include "tests/posix/fixture_tree.h"

namespace {

namespace fs = std::filesystem;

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

using SysTree = FixtureTree;

TEST_F(SysTree, PhysicalDisksHaveADeviceAndARealName) {
    for (const char* name : {"sda", "nvme0n1", "loop0", "dm-0", "md0", "zram0", "ram0"}) {
        fs::create_directories(root_ / "sys/block" / name / "device");
    }
    fs::create_directories(root_ / "sys/block/vdb");  // no device link: virtual
    for (const char* name : {"sda", "nvme0n1"}) EXPECT_TRUE(is_physical_disk(root(), name)) << name;
    for (const char* name : {"loop0", "dm-0", "md0", "zram0", "ram0", "vdb", "sdz"}) {
        EXPECT_FALSE(is_physical_disk(root(), name)) << name;
    }
}

TEST_F(SysTree, CountsDistinctCoresAndOnlineMemory) {
    // Two packages, two cores each, hyper-threaded: 8 logical, 4 physical.
    for (int cpu = 0; cpu < 8; ++cpu) {
        const std::string topology = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        write(topology + "physical_package_id", std::to_string(cpu / 4) + "\n");
        write(topology + "core_id", std::to_string(cpu % 2) + "\n");
    }
    write("sys/devices/system/cpu/cpufreq/x", "");
    EXPECT_EQ(count_topology_cores(root()), 4u);

    write("sys/devices/system/memory/block_size_bytes", "8000000\n");  // 128 MiB
    for (int block = 0; block < 5; ++block) {
        write("sys/devices/system/memory/memory" + std::to_string(block) + "/online", block == 3 ? "0\n" : "1\n");
    }
    EXPECT_EQ(installed_memory_kib(root()), 4u * 128 * 1024);

    fs::remove_all(root_ / "sys");
    EXPECT_EQ(count_topology_cores(root()), std::nullopt);
    EXPECT_EQ(installed_memory_kib(root()), std::nullopt);
}

TEST(Cpuinfo, TakesTheFirstModelName) {
    EXPECT_EQ(cpuinfo_model_name("processor\t: 0\nmodel name\t: Contoso CPU  \nprocessor\t: 1\n"
                                 "model name\t: Other\n"),
              u"Contoso CPU  ");
    EXPECT_EQ(cpuinfo_model_name("processor\t: 0\n"), u"");
}

TEST(ProcStatus, PeakResidentSizeLineIsRead) {
    EXPECT_EQ(meminfo_kib("Name:\tx\nVmPeak:\t   9000 kB\nVmHWM:\t    1234 kB\n", "VmHWM"), 1234u);
    EXPECT_EQ(meminfo_kib("Name:\tx\nState:\tZ (zombie)\n", "VmHWM"), std::nullopt);
}

}  // namespace
