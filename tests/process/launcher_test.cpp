// The launcher with real worker processes: the test worker misbehaves on request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "tests/process/process_test_support.h"
#include "tests/test_directory.h"
#include "workers/launcher.h"

namespace {

namespace fs = std::filesystem;

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "scan");
        pids_ = (root_ / "pids.txt").string();
    }
    void TearDown() override { set_worker_behaviour(""); }
    WideString scan_directory() const { return (root_ / "scan").u16string(); }
    // The limit only bounds rows that end by themselves: under Wine a crash goes through its
    // debugger, which takes seconds to start on a busy machine.
    ModuleRun run(const std::string& behaviour, const WideString& id = u"13-devices",
                  uint32_t limit_ms = 15000) {
        set_worker_behaviour(behaviour.empty() ? "" : behaviour + " pids=" + pids_);
        return run_module(test_worker_path(), scan_directory(), id, limit_ms);
    }
    bool scan_directory_empty() const { return fs::is_empty(root_ / "scan"); }
    void expect_all_ended(const std::vector<uint64_t>& pids) {
        for (uint64_t pid : pids) EXPECT_FALSE(process_alive(pid)) << "process " << pid;
    }

    TestDirectory directory_{"vatreluxino-launcher"};
    const fs::path& root_ = directory_.path();
    std::string pids_;
};

TEST_F(Launcher, ClassifiesEveryWayAWorkerCanEnd) {
    struct Row {
        const char* behaviour;
        const char* status;
        uint32_t error_code;
        std::string fragment;
    };
    const Row rows[] = {
        {"write=65536", "OK", 0, std::string(65536, 'x')},
        {"write=65537", "ERROR", 0, ""},
        {"write=1", "ERROR", 0, ""},
        {"empty-array", "PARTIAL", 0, "[]"},
        {"no-file", "ERROR", 0, ""},
        {"write-then-exit-3", "ERROR", 3, "null"},
        // A fault the worker does not handle ends it at once with the fault's code, never in a
        // wait for an error report until its time limit.
        {"crash", "ERROR", fault_exit_code(0xC0000005u /* access violation */), "null"},
        {"overflow-stack", "ERROR", fault_exit_code(0xC00000FDu /* stack overflow */), "null"},
    };
    for (const Row& row : rows) {
        if (std::string(row.behaviour) == "overflow-stack" && !stack_overflow_reported()) {
            std::cout << "overflow-stack: not checked, Wine's debugger ends the worker with 0\n";
            continue;
        }
        const ModuleRun result = run(row.behaviour);
        EXPECT_EQ(result.id, u"13-devices");
        EXPECT_EQ(result.status, row.status) << row.behaviour;
        EXPECT_EQ(result.error_code, row.error_code) << row.behaviour;
        EXPECT_EQ(result.fragment, row.fragment) << row.behaviour;
        EXPECT_TRUE(scan_directory_empty()) << row.behaviour << ": fragment file left behind";
    }
}

TEST_F(Launcher, TimeoutEndsTheWorkerAtItsLimit) {
    const ModuleRun result = run("sleep", u"13-devices", 400);
    EXPECT_EQ(result.status, "TIMEOUT");
    EXPECT_EQ(result.error_code, 1460u);
    EXPECT_EQ(result.fragment, "null");
    EXPECT_GE(result.duration_ms, 400u);
    // The overshoot is measured by the benchmarks; this bound only shows that the kill
    // happened at the limit and not at the worker's own end 60 s later.
    EXPECT_LT(result.duration_ms, 400u + 2000u);
    std::cout << "time-out overshoot: " << result.duration_ms - 400 << " ms\n";
    expect_all_ended(read_pids(pids_));
    EXPECT_TRUE(scan_directory_empty());
}

TEST_F(Launcher, NoProcessTheWorkerStartedOutlivesTheRun) {
    for (const char* behaviour : {"grandchild", "grandchild-leaves-group"}) {
        fs::remove(pids_);
        // Long enough for the worker to start its grandchild even under Wine on a busy machine.
        const ModuleRun result = run(behaviour, u"13-devices", 2500);
        EXPECT_EQ(result.status, "TIMEOUT") << behaviour;
        const auto pids = read_pids(pids_);
        EXPECT_EQ(pids.size(), 2u) << behaviour << ": worker and grandchild";
        expect_all_ended(pids);
    }
}

TEST_F(Launcher, MemoryCapRefusesALargeAllocation) {
    if (!memory_cap_enforced()) GTEST_SKIP() << "Wine does not enforce a job's memory limit";
    // The worker reports a refused allocation with 42: the cap, not the machine, said no.
    const ModuleRun result = run("allocate");
    EXPECT_EQ(result.status, "ERROR");
    EXPECT_EQ(result.error_code, 42u);
    // A worker this quick may end before its first sample; whatever was sampled stays
    // under the cap.
    EXPECT_LT(result.worker_peak_working_set_bytes, 32ull << 20);
}

TEST_F(Launcher, AWorkerPastItsMemoryCapEndsWithTheOutOfMemoryCode) {
    if (!memory_cap_enforced()) GTEST_SKIP() << "Wine does not enforce a job's memory limit";
    // Left to the C++ runtime, the refused allocation would end the worker through abort
    // (3 on Windows, 134 here); the worker roles end with their own code instead.
    const ModuleRun result = run("exhaust-memory");
    EXPECT_EQ(result.status, "ERROR");
    EXPECT_EQ(result.error_code, kWorkerOutOfMemoryExitCode);
    EXPECT_EQ(result.error_code, 8u);
    EXPECT_TRUE(scan_directory_empty());
}

TEST_F(Launcher, RefusesUnknownIdsWithoutStartingAnything) {
    for (const WideString id : {u"00-bootstrap", u"13-DEVICES", u""}) {
        const ModuleRun result = run("write=10", id);
        EXPECT_EQ(result.status, "ERROR");
        EXPECT_EQ(result.error_code, 87u);
        EXPECT_EQ(result.duration_ms, 0u);
        EXPECT_EQ(result.fragment, "null");
    }
    EXPECT_FALSE(fs::exists(pids_)) << "a worker was started";
}

TEST_F(Launcher, AProgramThatCannotStartIsAnErrorWithItsNumber) {
    const ModuleRun result = run_module((root_ / "no-such-program").u16string(), scan_directory(),
                                        u"13-devices", 2000);
    EXPECT_EQ(result.status, "ERROR");
    EXPECT_EQ(result.error_code, 2u);  // file not found, on both systems
    EXPECT_EQ(result.duration_ms, 0u);
    EXPECT_EQ(result.worker_peak_working_set_bytes, 0u);
}

TEST_F(Launcher, ARealCollectorRunsAndIsMeasured) {
    // The resource probe samples the CPU for 250 ms: long enough to be measured while it runs.
    const ModuleRun result = run("", u"01-resource-probe", 2500);
    EXPECT_TRUE(result.status == "OK" || result.status == "PARTIAL") << result.status;
    EXPECT_EQ(result.fragment.rfind("{\"mode\":", 0), 0u) << result.fragment;
    EXPECT_GT(result.worker_peak_working_set_bytes, 0u);
    EXPECT_GE(result.duration_ms, 250u);
    EXPECT_TRUE(scan_directory_empty());
}

TEST_F(Launcher, KillingTheParentEndsItsWorker) {
    set_worker_behaviour("parent pids=" + pids_);
    WorkerLaunch launch;
    launch.program = test_worker_path();
    launch.arguments = {{u"--collect", false}, {u"13-devices", false}, {u"--out", false},
                        {scan_directory(), true}};
    WorkerStart parent = start_worker(launch);
    ASSERT_TRUE(parent.process) << parent.error_code;
    std::vector<uint64_t> pids;
    for (int i = 0; i < 200 && pids.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        pids = read_pids(pids_);
    }
    ASSERT_EQ(pids.size(), 2u) << "parent and worker";
    ASSERT_TRUE(process_alive(pids[1]));
    kill_process(pids[0]);
    bool worker_alive = true;
    for (int i = 0; i < 200 && worker_alive; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        worker_alive = process_alive(pids[1]);
    }
    EXPECT_FALSE(worker_alive) << "the worker outlived its parent";
}

}  // namespace
