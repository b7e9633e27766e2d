#include <gtest/gtest.h>

#include <filesystem>

#include "platform/posix/block_devices.h"
#include "tests/posix/fixture_tree.h"

namespace {

namespace fs = std::filesystem;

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

}  // namespace
