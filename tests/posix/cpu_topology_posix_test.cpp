#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/posix/cpu_topology.h"
#include "tests/posix/fixture_tree.h"

namespace {

using CpuTopologyTree = FixtureTree;

TEST_F(CpuTopologyTree, CountsDistinctCores) {
    // Two packages, two cores each, hyper-threaded: 8 logical, 4 physical.
    for (int cpu = 0; cpu < 8; ++cpu) {
        const std::string topology =
            "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        write(topology + "physical_package_id", std::to_string(cpu / 4) + "\n");
        write(topology + "core_id", std::to_string(cpu % 2) + "\n");
    }
    write("sys/devices/system/cpu/cpufreq/x", "");
    EXPECT_EQ(count_topology_cores(root()), 4u);

    std::filesystem::remove_all(root_ / "sys");
    EXPECT_EQ(count_topology_cores(root()), std::nullopt);
}

}  // namespace
