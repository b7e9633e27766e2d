#include <gtest/gtest.h>

#include "platform/posix/proc_stat.h"

namespace {

TEST(ProcStat, SumsTheFieldsIntoIdleKernelAndUser) {
    const auto times = parse_proc_stat_times("cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(times.has_value());
    EXPECT_EQ(times->idle, 405u);
    EXPECT_EQ(times->kernel, 30u + 6 + 7 + 8 + 400 + 5);
    EXPECT_EQ(times->user, 12u);
    const auto old_kernel = parse_proc_stat_times("cpu  1 2 3 4\n");
    ASSERT_TRUE(old_kernel.has_value());
    EXPECT_EQ(old_kernel->kernel, 7u);
    EXPECT_FALSE(parse_proc_stat_times("cpu0 1 2 3 4\n").has_value());
    EXPECT_FALSE(parse_proc_stat_times("cpu  1 2\n").has_value());
}

}  // namespace
