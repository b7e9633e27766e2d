#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/posix/memory_blocks.h"
#include "tests/posix/fixture_tree.h"

namespace {

using MemoryBlockTree = FixtureTree;

TEST_F(MemoryBlockTree, CountsOnlineBlocks) {
    write("sys/devices/system/memory/block_size_bytes", "8000000\n");  // 128 MiB
    for (int block = 0; block < 5; ++block) {
        write("sys/devices/system/memory/memory" + std::to_string(block) + "/online",
              block == 3 ? "0\n" : "1\n");
    }
    EXPECT_EQ(installed_memory_kib(root()), 4u * 128 * 1024);

    std::filesystem::remove_all(root_ / "sys");
    EXPECT_EQ(installed_memory_kib(root()), std::nullopt);
}

}  // namespace
