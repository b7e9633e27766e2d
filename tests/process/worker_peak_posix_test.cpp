// The peak memory the launcher records for a worker, checked against what the worker really
// touched. Most workers end within their first wait slice, before a sample of the live process
// can see their libraries loaded: the worker's own report carries the figure.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/process/process_test_support.h"
#include "tests/test_directory.h"
#include "workers/launcher.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1ull << 20;

class WorkerPeak : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(directory_.path() / "scan"); }
    void TearDown() override { set_worker_behaviour(""); }
    ModuleRun run(const std::string& behaviour, const WideString& id = u"13-devices") {
        set_worker_behaviour(behaviour);
        return run_module(test_worker_path(), (directory_.path() / "scan").u16string(), id, 15000);
    }

    TestDirectory directory_{"vatreluxino-peak"};
};

TEST_F(WorkerPeak, AWorkerIsRecordedWithTheMemoryItTouched) {
    const ModuleRun idle = run("touch=0");
    ASSERT_EQ(idle.status, "OK");
    const uint64_t baseline = idle.worker_peak_working_set_bytes;
    // Any process that has loaded the C and C++ libraries is well above a few pages.
    EXPECT_GT(baseline, 512 * 1024u);
    for (const uint64_t mib : {4u, 16u}) {
        const ModuleRun busy = run("touch=" + std::to_string(mib));
        ASSERT_EQ(busy.status, "OK") << mib;
        const uint64_t touched = mib * kMiB;
        EXPECT_GE(busy.worker_peak_working_set_bytes, baseline + touched - touched / 10) << mib;
        EXPECT_LE(busy.worker_peak_working_set_bytes, baseline + touched + touched / 10) << mib;
        std::cout << mib << " MiB touched: recorded " << busy.worker_peak_working_set_bytes
                  << " bytes, idle " << baseline << "\n";
    }
}

TEST_F(WorkerPeak, AParentsOwnSizeIsNotCountedForItsWorker) {
    // The pages a child shares with its parent until execv are not the worker's.
    std::vector<char> held(64 * kMiB);
    for (size_t i = 0; i < held.size(); i += 4096) held[i] = 'x';
    const ModuleRun result = run("touch=2");
    ASSERT_EQ(result.status, "OK");
    EXPECT_GE(result.worker_peak_working_set_bytes, 2 * kMiB);
    EXPECT_LT(result.worker_peak_working_set_bytes, 8 * kMiB);
    EXPECT_EQ(held[4096], 'x');
}

TEST_F(WorkerPeak, RealCollectorsThatEndQuicklyAreMeasured) {
    for (const WideString id : {u"10-system-id", u"11-cpu-memory-basic", u"16-startup"}) {
        const ModuleRun result = run("", id);
        EXPECT_TRUE(result.status == "OK" || result.status == "PARTIAL") << result.status;
        EXPECT_GT(result.worker_peak_working_set_bytes, 512 * 1024u) << to_utf8(id);
    }
}

}  // namespace
