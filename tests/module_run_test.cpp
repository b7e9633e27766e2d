#include "workers/module_run.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "collectors/devices.h"
#include "probe/disk_activity.h"
#include "probe/resource_probe.h"
#include "run/collector_worker.h"
#include "workers/catalogue.h"

namespace {

TEST(ModuleRun, DefaultRecordIsAnErrorWithNullFragment) {
    const ModuleRun run = new_module_run();
    EXPECT_EQ(run.id, u"");
    EXPECT_EQ(run.status, "ERROR");
    EXPECT_EQ(run.fragment, "null");
    EXPECT_EQ(run.duration_ms, 0u);
    EXPECT_EQ(run.error_code, 0u);
    EXPECT_EQ(run.worker_peak_working_set_bytes, 0u);
}

TEST(ModuleRun, EntryTextHasFixedKeysInOrder) {
    ModuleRun run = new_module_run();
    run.id = u"13-devices";
    EXPECT_EQ(module_entry_json(run),
              "{\"id\":\"13-devices\",\"status\":\"ERROR\",\"duration_ms\":0,\"error_code\":0,"
              "\"worker_peak_working_set_bytes\":0}");

    run.status = "TIMEOUT";
    run.duration_ms = 2003;
    run.error_code = 0xC0000005u;  // a crashed worker's exit code stays unsigned
    run.worker_peak_working_set_bytes = 18446744073709551615ull;
    EXPECT_EQ(module_entry_json(run),
              "{\"id\":\"13-devices\",\"status\":\"TIMEOUT\",\"duration_ms\":2003,"
              "\"error_code\":3221225477,\"worker_peak_working_set_bytes\":18446744073709551615}");
    run.error_code = 4294967295u;
    EXPECT_NE(module_entry_json(run).find("\"error_code\":4294967295,"), std::string::npos);
}

TEST(ModuleRun, OnlyOkAndPartialSucceed) {
    const std::pair<const char*, bool> cases[] = {
        {"OK", true},       {"PARTIAL", true}, {"ERROR", false}, {"TIMEOUT", false},
        {"SKIPPED", false}, {"ok", false},     {"partial", false}, {"", false},
    };
    for (const auto& [status, expected] : cases) {
        ModuleRun run = new_module_run();
        run.status = status;
        EXPECT_EQ(run_succeeded(run), expected) << status;
    }
}

TEST(Catalogue, HoldsTheTwelveModulesInRunningOrder) {
    using Step = ModuleStep;
    struct Expected {
        std::u16string_view id;
        uint32_t time_limit_ms;
        bool runs_in_emergency;
        ModuleStep step;
        size_t record;  // position in the report's module list
    };
    const Expected expected[] = {
        {u"01-resource-probe", 2500, true, Step::ResourceProbe, 1},
        {u"01-disk-activity", 2500, false, Step::FoldedIntoProbe, kNoRecord},
        {u"10-system-id", 2000, true, Step::Head, 2},
        {u"11-cpu-memory-basic", 2000, true, Step::Head, 3},
        {u"12-storage-basic", 5000, false, Step::Head, 4},
        {u"13-devices", 4000, false, Step::Body, 5},
        {u"14-network", 2500, false, Step::Body, 6},
        {u"15-processes", 3000, false, Step::Body, 7},
        {u"16-startup", 2000, false, Step::Body, 8},
        {u"17-performance", 4000, false, Step::Body, 9},
        {u"18-events", 3000, false, Step::Body, 10},
        {u"19-security-services", 2500, false, Step::Body, 11},
    };
    const auto& catalogue = module_catalogue();
    ASSERT_EQ(std::size(expected), kModuleCount);
    uint32_t total = 0;
    for (size_t i = 0; i < kModuleCount; ++i) {
        const std::string name = to_utf8(WideString(expected[i].id));
        EXPECT_EQ(catalogue[i].id, expected[i].id);
        EXPECT_EQ(catalogue[i].time_limit_ms, expected[i].time_limit_ms) << name;
        EXPECT_EQ(catalogue[i].runs_in_emergency, expected[i].runs_in_emergency) << name;
        EXPECT_EQ(catalogue[i].step, expected[i].step) << name;
        EXPECT_EQ(record_position(expected[i].id), expected[i].record) << name;
        EXPECT_TRUE(is_known_module(expected[i].id));
        EXPECT_EQ(find_module(expected[i].id), &catalogue[i]);
        total += catalogue[i].time_limit_ms;
    }
    EXPECT_EQ(total, 35000u);
    // Bootstrap, resource probe and the three head modules.
    EXPECT_EQ(record_position(kBootstrapModule), 0u);
    EXPECT_EQ(kHeadRecordCount, 5u);
}

TEST(Catalogue, RefusesEveryOtherId) {
    for (std::u16string_view id : {u"00-bootstrap", u"", u"13-device", u"13-devices ",
                                   u"13-DEVICES", u"13-Devices", u"x13-devices"}) {
        EXPECT_FALSE(is_known_module(id));
        EXPECT_EQ(find_module(id), nullptr);
        if (id != kBootstrapModule) {
            EXPECT_EQ(record_position(id), kNoRecord);
        }
        EXPECT_EQ(collector_of(id), nullptr);
    }
}

TEST(Catalogue, EveryModuleHasItsOwnCollector) {
    std::set<CollectorEntry> seen;
    for (const ModuleEntry& entry : module_catalogue()) {
        const CollectorEntry collector = collector_of(entry.id);
        EXPECT_NE(collector, nullptr) << to_utf8(entry.id);
        EXPECT_TRUE(seen.insert(collector).second) << to_utf8(entry.id);
    }
    EXPECT_EQ(collector_of(u"01-resource-probe"), &probe_resources);
    EXPECT_EQ(collector_of(u"01-disk-activity"), &probe_disk_activity);
    EXPECT_EQ(collector_of(u"13-devices"), &collect_devices);
}

}  // namespace
