// The process snapshot with a real process of this user: its working set is measured, not
// null, with the least access the back end asks for.
#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "platform/processes.h"
#include "tests/process/process_test_support.h"

namespace {

TEST(ProcessSnapshot, AProcessOfTheSameUserHasAWorkingSet) {
    set_worker_behaviour("sleep");
    WorkerLaunch launch;
    launch.program = test_worker_path();
    launch.arguments = {
        {u"--collect", false}, {u"13-devices", false}, {u"--out", false}, {u"unused", true}};
    WorkerStart started = start_worker(launch);
    set_worker_behaviour("");
    ASSERT_TRUE(started.process) << started.error_code;

    const std::string file_name = "test_worker" VATRELUXINO_TEST_EXE_SUFFIX;
    const WideString name(file_name.begin(), file_name.end());
    int seen = 0;
    int measured = 0;
    const ProcessWalkEnd end = walk_process_snapshot([&](const ProcessEntry& entry) {
        if (entry.name != name) return true;
        ++seen;
        if (entry.working_set_bytes && *entry.working_set_bytes > 0) ++measured;
        return true;
    });
    terminate_worker(*started.process);
    EXPECT_EQ(end, ProcessWalkEnd::EndOfSnapshot);
    EXPECT_GE(seen, 1) << "the started worker is in the snapshot";
    EXPECT_EQ(measured, seen) << "every process of this user has its working set";
}

}  // namespace
