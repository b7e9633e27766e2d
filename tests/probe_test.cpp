#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "collectors/performance.h"
#include "probe/disk_activity.h"
#include "probe/resource_probe.h"
#include "workers/launcher.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

TEST(ClassifyFragment, MarkersDecidePartial) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "ERROR"},
        {"{\"a\":1}", "OK"},
        {"{\"a\":null}", "PARTIAL"},
        {"{\"a\": null}", "OK"},  // the marker has no blank
        {"{\"b\":\"UNKNOWN\"}", "PARTIAL"},
        {"{\"b\":\"UNKNOWN device\"}", "OK"},
        {"{\"complete\":false}", "PARTIAL"},
        {"{\"registry_complete\":false}", "PARTIAL"},
        {"{\"c\":\"NOT_MEASURED\"}", "PARTIAL"},
        {"[]", "PARTIAL"},
        {"[{}]", "OK"},
    };
    for (const auto& [fragment, status] : cases) EXPECT_EQ(classify_fragment(fragment), status) << fragment;
}

// Text the machine supplied sits inside strings: it never reads as a marker, while every
// marker a collector writes still counts wherever it stands.
TEST(ClassifyFragment, MachineTextIsNeverAMarker) {
    const std::pair<std::string, const char*> cases[] = {
        // names that look like markers
        {R"({"devices":[{"name":"Render:null adapter","class":"Display","problem_code":0}]})",
         "OK"},
        {R"({"devices":[{"name":"UNKNOWN","class":"UNKNOWN","problem_code":0}]})", "OK"},
        {R"({"processes":{"top_memory":[{"name":"UNKNOWN","working_set_mb":1.00}]}})", "OK"},
        {R"({"cpu":{"name":"NOT_MEASURED"}})", "OK"},
        {R"([{"volume":"UNKNOWN","type":"SSD","bus":"SATA","health":"OK"}])", "OK"},
        {R"({"machine":{"manufacturer":"UNKNOWN","model":"UNKNOWN","motherboard":"UNKNOWN","bios":"UNKNOWN"}})",
         "OK"},
        {R"({"os":{"name":"UNKNOWN","version":"UNKNOWN","build":"UNKNOWN"}})", "OK"},
        {R"({"name":"\"UNKNOWN\""})", "OK"},  // the quotes are the name's own
        {R"({"name":"a\":null"})", "OK"},     // an escaped quote does not end it
        {R"({"name":"\"complete\":false"})", "OK"},
        {R"({"name":"\"registry_complete\":false x"})", "OK"},
        {R"({"name":"x","class":"\\:null"})", "OK"},
        {R"({"name":"UNKNOWN device"})", "OK"},
        {R"(["UNKNOWN"])", "OK"},       // not a member's value
        {R"({"UNKNOWN":1})", "OK"},     // a key, not a value
        {R"({"b"x:"UNKNOWN"})", "OK"},  // no key before the colon
        // real markers, also beside machine text
        {R"({"name":"a\\","b":null})", "PARTIAL"},  // the backslash is the name's last byte
        {R"({"name":"UNKNOWN","class":null,"problem_code":0})", "PARTIAL"},
        {R"({"name":null})", "PARTIAL"},
        {R"({"os":{"name":"Render:null","boot_mode":"UNKNOWN"}})", "PARTIAL"},
        {R"([{"volume":"C:\\","type":"UNKNOWN","bus":"UNKNOWN","health":"UNKNOWN"}])", "PARTIAL"},
        {R"({"b": "UNKNOWN"})", "PARTIAL"},  // blanks around the colon
        {R"({"b" :"UNKNOWN"})", "PARTIAL"},
        {R"({"coverage":{"temperature":"NOT_MEASURED"}})", "PARTIAL"},
        {R"({"name":"x:null","complete":false})", "PARTIAL"},
        {R"({"startup":{"registry_entries":3,"registry_complete":false}})", "PARTIAL"},
        {R"({"processes":{"count":null,"measured":0,"complete":false,"top_memory":[]}})",
         "PARTIAL"},
        {R"({"a":[1,null]})", "OK"},  // null after a comma, no :null
        {R"({"a":"unterminated)", "OK"},
        {R"({"a":"unterminated\)", "OK"},
        {R"({"a":"x"}:null)", "PARTIAL"},
    };
    for (const auto& [fragment, status] : cases)
        EXPECT_EQ(classify_fragment(fragment), status) << fragment;
}

TEST(ResourceMode, FollowsMemoryAlone) {
    struct Case {
        std::optional<MemoryStatus> memory;
        const char* mode;
    };
    const Case cases[] = {
        {std::nullopt, "EMERGENCY"},
        {MemoryStatus{94, 0, 256 * kMiB}, "LOW_RESOURCE"},
        {MemoryStatus{94, 0, 256 * kMiB - 1}, "EMERGENCY"},
        {MemoryStatus{95, 0, 8192 * kMiB}, "EMERGENCY"},
        {MemoryStatus{96, 0, 8192 * kMiB}, "EMERGENCY"},
        {MemoryStatus{84, 0, 768 * kMiB}, "NORMAL"},
        {MemoryStatus{85, 0, 768 * kMiB}, "LOW_RESOURCE"},
        {MemoryStatus{84, 0, 768 * kMiB - 1}, "LOW_RESOURCE"},
    };
    for (const Case& c : cases) EXPECT_EQ(resource_mode_for(c.memory), c.mode);
}

TEST(ResourceProbe, FragmentHasEveryKeyAndNullsWhatFailed) {
    const MemoryStatus memory{40, 16ull << 30, (8ull << 30) + kMiB - 1};
    const SystemTimes first{1000, 3000, 1000};
    const SystemTimes second{1300, 3400, 1200};  // total 600, idle 300
    EXPECT_EQ(resource_probe_fragment(make_resource_sample(memory, 5000 * kMiB + 1, first, second)),
              "{\"mode\":\"NORMAL\",\"installed_mb\":16384,\"available_mb\":8192,\"memory_load\":40,"
              "\"cpu_sample_percent\":50.00,\"disk_active_percent\":null,\"system_free_mb\":5000,"
              "\"sample_ms\":250}");
    EXPECT_EQ(resource_probe_fragment(make_resource_sample(std::nullopt, std::nullopt, first, std::nullopt)),
              "{\"mode\":\"EMERGENCY\",\"installed_mb\":null,\"available_mb\":null,\"memory_load\":null,"
              "\"cpu_sample_percent\":null,\"disk_active_percent\":null,\"system_free_mb\":null,"
              "\"sample_ms\":250}");
    const MemoryStatus tiny{10, 1048575, 1048575};
    EXPECT_NE(resource_probe_fragment(make_resource_sample(tiny, 0, first, second)).find("\"available_mb\":0,"),
              std::string::npos);
}

TEST(ResourceProbe, CpuShareNeedsTimeAndIdleWithinTotal) {
    const SystemTimes start{100, 200, 100};
    EXPECT_EQ(cpu_average(start, SystemTimes{100, 200, 100}), std::nullopt);  // total 0
    EXPECT_EQ(cpu_average(start, SystemTimes{200, 300, 100}), 0.0);           // idle equals total
    EXPECT_EQ(cpu_average(start, SystemTimes{100, 250, 150}), 100.0);         // no idle
    EXPECT_EQ(cpu_average(start, SystemTimes{500, 250, 100}), std::nullopt);  // idle above total
}

ModuleRun probe_run(const char* status, const std::string& fragment) {
    ModuleRun run = new_module_run();
    run.id = u"01-resource-probe";
    run.status = status;
    run.fragment = fragment;
    return run;
}

TEST(ResourceProbe, EmergencyAndModeComeFromTheMergedRecord) {
    const std::pair<ModuleRun, const char*> cases[] = {
        {probe_run("TIMEOUT", "null"), "EMERGENCY"},
        {probe_run("ERROR", ""), "EMERGENCY"},
        {probe_run("PARTIAL", "{\"mode\":\"EMERGENCY\",\"installed_mb\":null}"), "EMERGENCY"},
        {probe_run("OK", "{\"mode\":\"LOW_RESOURCE\"}"), "LOW_RESOURCE"},
        {probe_run("PARTIAL", "{\"mode\":\"NORMAL\",\"system_free_mb\":null}"), "NORMAL"},
    };
    for (const auto& [run, mode] : cases) {
        EXPECT_EQ(resource_mode_of(run), mode) << run.fragment;
        EXPECT_EQ(probe_emergency(run), std::string(mode) == "EMERGENCY");
    }
}

TEST(DiskActivity, ActiveShareIsClampedToAPercentage) {
    const std::pair<std::optional<double>, const char*> cases[] = {
        {12.5, "{\"disk_active_percent\":87.50}"},
        {100.0, "{\"disk_active_percent\":0.00}"},
        {130.0, "{\"disk_active_percent\":0.00}"},
        {-4.0, "{\"disk_active_percent\":100.00}"},
        {std::numeric_limits<double>::quiet_NaN(), "{\"disk_active_percent\":100.00}"},
        {std::nullopt, "{\"disk_active_percent\":null}"},
    };
    for (const auto& [idle, fragment] : cases) EXPECT_EQ(disk_activity_fragment(idle), fragment);
}

ModuleRun disk_run(const char* status, uint32_t duration, uint32_t error, const char* fragment,
                   uint64_t peak = 0) {
    ModuleRun run = probe_run(status, fragment);
    run.id = u"01-disk-activity";
    run.duration_ms = duration;
    run.error_code = error;
    run.worker_peak_working_set_bytes = peak;
    return run;
}

TEST(DiskActivity, MergesIntoTheResourceProbe) {
    const std::string head = "{\"mode\":\"NORMAL\",\"installed_mb\":8192,\"available_mb\":4000,"
                             "\"memory_load\":50,\"cpu_sample_percent\":3.00,";
    const std::string tail = ",\"system_free_mb\":5000,\"sample_ms\":250";
    struct Case {
        ModuleRun disk;
        std::string expected;
    };
    const Case cases[] = {
        {disk_run("OK", 1100, 0, "{\"disk_active_percent\":12.25}", 3 << 20),
         head + "\"disk_active_percent\":12.25" + tail +
             ",\"disk_probe\":{\"status\":\"OK\",\"duration_ms\":1100,\"error_code\":0,\"sample_ms\":1000}}"},
        {disk_run("PARTIAL", 1003, 0, "{\"disk_active_percent\":null}"),
         head + "\"disk_active_percent\":null" + tail +
             ",\"disk_probe\":{\"status\":\"PARTIAL\",\"duration_ms\":1003,\"error_code\":0,\"sample_ms\":null}}"},
        {disk_run("TIMEOUT", 2501, 1460, "null"),
         head + "\"disk_active_percent\":null" + tail +
             ",\"disk_probe\":{\"status\":\"TIMEOUT\",\"duration_ms\":2501,\"error_code\":1460,\"sample_ms\":null}}"},
        {disk_run("SKIPPED", 0, 0, "null"),
         head + "\"disk_active_percent\":null" + tail +
             ",\"disk_probe\":{\"status\":\"SKIPPED\",\"duration_ms\":0,\"error_code\":0,\"sample_ms\":null}}"},
    };
    for (const Case& c : cases) {
        ModuleRun probe = probe_run("PARTIAL", head + "\"disk_active_percent\":null" + tail + "}");
        probe.duration_ms = 260;
        probe.worker_peak_working_set_bytes = 2 << 20;
        merge_disk_run(probe, c.disk);
        EXPECT_EQ(probe.fragment, c.expected);
        EXPECT_EQ(probe.duration_ms, 260 + c.disk.duration_ms);
        EXPECT_EQ(probe.worker_peak_working_set_bytes,
                  std::max<uint64_t>(2 << 20, c.disk.worker_peak_working_set_bytes));
    }
    // Without a closing brace there is no member to add.
    ModuleRun odd = probe_run("PARTIAL", "[1]");
    merge_disk_run(odd, disk_run("OK", 5, 0, "{\"disk_active_percent\":1.00}"));
    EXPECT_EQ(odd.fragment, "[1]");
}

}  // namespace
