#include "workers/module_run.h"

#include <gtest/gtest.h>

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
    const std::pair<std::u16string_view, uint32_t> expected[] = {
        {u"01-resource-probe", 2500}, {u"01-disk-activity", 2500}, {u"10-system-id", 2000},
        {u"11-cpu-memory-basic", 2000}, {u"12-storage-basic", 5000}, {u"13-devices", 4000},
        {u"14-network", 2500},        {u"15-processes", 3000},     {u"16-startup", 2000},
        {u"17-performance", 4000},    {u"18-events", 3000},        {u"19-security-services", 2500},
    };
    const auto& catalogue = module_catalogue();
    uint32_t total = 0;
    for (size_t i = 0; i < kModuleCount; ++i) {
        EXPECT_EQ(catalogue[i].id, expected[i].first);
        EXPECT_EQ(catalogue[i].time_limit_ms, expected[i].second);
        EXPECT_EQ(catalogue[i].runs_in_emergency, i == 0 || i == 2 || i == 3) << i;
        EXPECT_TRUE(is_known_module(expected[i].first));
        total += catalogue[i].time_limit_ms;
    }
    EXPECT_EQ(total, 35000u);
}

TEST(Catalogue, RefusesEveryOtherId) {
    for (std::u16string_view id : {u"00-bootstrap", u"", u"13-device", u"13-devices ",
                                   u"13-DEVICES", u"13-Devices", u"x13-devices"}) {
        EXPECT_FALSE(is_known_module(id));
        EXPECT_EQ(find_module(id), nullptr);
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
