#include "run/scan_report.h"

#include <gtest/gtest.h>

#include <regex>

#include "collectors/cpu_memory.h"
#include "platform/processor_table.h"

namespace {

ModuleRun record(const char16_t* id, const char* status, const std::string& fragment) {
    ModuleRun run = new_module_run();
    run.id = id;
    run.status = status;
    run.fragment = fragment;
    return run;
}

std::vector<ModuleRun> first_five(const std::string& probe, const std::string& cpu,
                                  const std::string& storage, const char* storage_status = "OK") {
    return {record(u"00-bootstrap", "OK", "null"), record(u"01-resource-probe", "OK", probe),
            record(u"10-system-id", "OK", "{\"machine\":{},\"os\":{}}"),
            record(u"11-cpu-memory-basic", "OK", cpu), record(u"12-storage-basic", storage_status, storage)};
}

TEST(ExecutionProfile, FirstRuleThatHoldsDecides) {
    struct Case {
        const char* mode;
        uint64_t mb;
        bool hdd;
        uint32_t threads;
        bool known;
        const char* profile;
    };
    const Case cases[] = {
        {"NORMAL", 32768, false, 16, false, "EMERGENCY"},
        {"EMERGENCY", 32768, false, 16, true, "EMERGENCY"},
        {"NORMAL", 4096, false, 4, true, "LEGACY"},
        {"NORMAL", 4096, true, 16, true, "LEGACY"},
        {"NORMAL", 4096, false, 6, true, "LOW_RESOURCE"},
        {"LOW_RESOURCE", 8192, false, 8, true, "LOW_RESOURCE"},
        {"NORMAL", 4097, false, 8, true, "STANDARD"},
        {"NORMAL", 16383, false, 8, true, "STANDARD"},
        {"NORMAL", 16384, false, 7, true, "STANDARD"},
        {"NORMAL", 16384, true, 8, true, "STANDARD"},
        {"NORMAL", 16384, false, 8, true, "MODERN"},
        {"NORMAL", 0, false, 0, true, "LEGACY"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_execution_profile(c.mode, c.mb, c.hdd, c.threads, c.known), c.profile)
            << c.mode << " " << c.mb << " " << c.hdd << " " << c.threads << " " << c.known;
    }
}

TEST(ScanFactsTest, ThrottleNeedsBusyDiskHddAndAMeasuredValue) {
    const std::string storage_hdd = "[{\"volume\":\"C:\",\"disk\":\"HDD\"}]";
    const std::string cpu = "{\"cpu\":{\"threads\":8}}";
    auto probe = [](const char* disk) {
        return std::string("{\"mode\":\"NORMAL\",\"installed_mb\":16384,\"disk_active_percent\":") + disk + "}";
    };
    EXPECT_FALSE(scan_facts(first_five(probe("90.00"), cpu, storage_hdd), false).throttle);
    EXPECT_TRUE(scan_facts(first_five(probe("90.50"), cpu, storage_hdd), false).throttle);
    EXPECT_FALSE(scan_facts(first_five(probe("95.00"), cpu, "[]"), false).throttle);
    EXPECT_FALSE(scan_facts(first_five(probe("null"), cpu, storage_hdd), false).throttle);
    EXPECT_FALSE(scan_facts(first_five(probe("95.00"), cpu, storage_hdd, "ERROR"), false).throttle);

    const ScanFacts facts = scan_facts(first_five(probe("1.00"), cpu, storage_hdd), false);
    EXPECT_EQ(facts.profile, "STANDARD");  // the HDD
    EXPECT_EQ(facts.logical_processors, 8u);
    EXPECT_EQ(facts.installed_mb, 16384u);
}

TEST(ScanFactsTest, FailedRunsFallBackAsDocumented) {
    // A failed CPU run reads 0 processors; unknown memory means EMERGENCY.
    auto runs = first_five("{\"mode\":\"NORMAL\",\"installed_mb\":8192}", "null", "[]");
    runs[3].status = "ERROR";
    EXPECT_EQ(scan_facts(runs, false).profile, "STANDARD");
    runs[1].fragment = "{\"mode\":\"LOW_RESOURCE\",\"installed_mb\":8192}";
    EXPECT_EQ(scan_facts(runs, false).profile, "LOW_RESOURCE");
    runs[1].fragment = "{\"mode\":\"NORMAL\",\"installed_mb\":4096}";
    EXPECT_EQ(scan_facts(runs, false).profile, "LEGACY");
    runs[1].fragment = "{\"mode\":\"NORMAL\",\"installed_mb\":null}";
    EXPECT_EQ(scan_facts(runs, false).profile, "EMERGENCY");
    runs[1].fragment = "{\"mode\":\"NORMAL\"}";  // no key at all: known, 0 MB
    EXPECT_EQ(scan_facts(runs, false).profile, "LEGACY");
    runs[1].status = "TIMEOUT";
    runs[1].fragment = "null";
    EXPECT_EQ(scan_facts(runs, true).profile, "EMERGENCY");
    EXPECT_EQ(scan_facts(runs, true).resource_mode, "EMERGENCY");
}

TEST(ScanReport, IdAndTimestampHaveTheirFixedForms) {
    std::array<uint8_t, 16> guid = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(scan_id_from_guid(guid), "QRT-33221100554477668899AABBCCDDEEFF");
    EXPECT_EQ(scan_id_from_guid(std::nullopt), "");
    guid.fill(0x0A);
    EXPECT_EQ(scan_id_from_guid(guid), "QRT-0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A");
    EXPECT_EQ(format_timestamp({2024, 3, 5, 7, 8, 9}), "2024-03-05T07:08:09Z");
    EXPECT_EQ(make_scan_id().size(), 36u);
    EXPECT_TRUE(std::regex_match(utc_timestamp(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
}

TEST(ScanReport, AssemblesRowsInOrder) {
    auto runs = first_five("{\"mode\":\"NORMAL\",\"installed_mb\":16384}",
                           "{\"cpu\":{\"threads\":8},\"memory\":{}}", "[{\"volume\":\"C:\"}]");
    runs[2].status = "ERROR";
    Utf8String report = start_scan_report("QRT-X", runs, false);
    const std::regex head(
        "\\{\"schema_version\":1,\"agent_version\":\"0\\.2\\.0\",\"scan_id\":\"QRT-X\",\"timestamp\":\"[^\"]{20}\","
        "\"machine\":\\{\\},\"os\":\\{\\},\"cpu\":\\{\"threads\":8\\},\"memory\":\\{\\},"
        "\"storage\":\\[\\{\"volume\":\"C:\"\\}\\],\"resource_probe\":\\{\"mode\":\"NORMAL\",\"installed_mb\":16384\\},"
        "\"execution\":\\{\"profile\":\"MODERN\",\"resource_mode\":\"NORMAL\",\"throttle_mode\":false,"
        "\"elevated\":(true|false),\"parallelism\":1,\"deep_scan\":false\\}");
    EXPECT_TRUE(std::regex_match(report, head)) << report;

    const std::pair<ModuleRun, const char*> later[] = {
        {record(u"13-devices", "OK", "{\"devices\":[]}"), ",\"devices\":[]"},
        {record(u"14-network", "PARTIAL", "{}"), ""},
        {record(u"15-processes", "ERROR", ""), ""},
        {record(u"16-startup", "TIMEOUT", "null"), ""},
        {record(u"17-performance", "PARTIAL", "{\"p\":null}"), ",\"p\":null"},
    };
    for (const auto& [run, added] : later) {
        const size_t before = report.size();
        add_module_members(report, run);
        EXPECT_EQ(report.substr(before), added);
        runs.push_back(run);
    }
    runs[1].worker_peak_working_set_bytes = 3 << 20;
    const ScanReportTail tail = finish_scan_report(report, runs, 0);
    EXPECT_EQ(tail.scan_status, "PARTIAL");
    EXPECT_GE(tail.aggregate_upper_bound_bytes, 3u << 20);
    EXPECT_NE(report.find("],\"scan_status\":\"PARTIAL\",\"metrics\":{\"elapsed_ms\":"), std::string::npos);
    EXPECT_NE(report.find(",\"max_worker_working_set_bytes\":3145728,\"aggregate_upper_bound_bytes\":" +
                          format_uint(tail.aggregate_upper_bound_bytes) + "}"),
              std::string::npos);
    const std::string closing =
        ",\"recommendations\":[],\"diagnosis\":{\"status\":\"EXTENDED_PRELIMINARY\","
        "\"hardware_suspected\":null,\"software_repairable\":null}}\n";
    EXPECT_EQ(report.substr(report.size() - closing.size()), closing);
}

TEST(ScanReport, AllOkRecordsGiveStatusOkAndAnEmptyProbeStaysValid) {
    auto runs = first_five("", "{}", "[]");
    runs[1].status = "ERROR";
    Utf8String report = start_scan_report("QRT-X", runs, true);
    EXPECT_NE(report.find(",\"resource_probe\":null,"), std::string::npos) << report;

    std::vector<ModuleRun> all_ok(3, record(u"13-devices", "OK", "{}"));
    Utf8String text;
    EXPECT_EQ(finish_scan_report(text, all_ok, 0).scan_status, "OK");
    all_ok[2].status = "SKIPPED";
    EXPECT_EQ(finish_scan_report(text, all_ok, 0).scan_status, "PARTIAL");
}

TEST(CpuMemoryFragment, WritesValuesOrNull) {
    CpuMemoryFacts facts;
    facts.processor_name = u"  Contoso CPU 9000   ";
    facts.physical_cores = 8;
    facts.logical_processors = 16;
    facts.memory = MemoryStatus{84, 17036214272ull, 1610612736ull};
    facts.installed_kib = 16ull << 20;
    EXPECT_EQ(cpu_memory_fragment(facts),
              "{\"cpu\":{\"name\":\"  Contoso CPU 9000   \",\"cores\":8,\"threads\":16},\"memory\":"
              "{\"installed_gb\":16.00,\"available_mb\":1536,\"pressure\":\"NORMAL\"}}");
    facts.installed_kib.reset();
    facts.memory->load_percent = 85;
    facts.memory->available_bytes = 1048575;
    EXPECT_EQ(cpu_memory_fragment(facts),
              "{\"cpu\":{\"name\":\"  Contoso CPU 9000   \",\"cores\":8,\"threads\":16},\"memory\":"
              "{\"installed_gb\":15.87,\"available_mb\":0,\"pressure\":\"HIGH\"}}");
    facts.memory.reset();
    facts.installed_kib = 8ull << 20;
    facts.physical_cores = 0;
    facts.processor_name.clear();
    EXPECT_EQ(cpu_memory_fragment(facts),
              "{\"cpu\":{\"name\":null,\"cores\":null,\"threads\":16},\"memory\":"
              "{\"installed_gb\":8.00,\"available_mb\":null,\"pressure\":null}}");
    facts.installed_kib.reset();
    EXPECT_NE(cpu_memory_fragment(facts).find("\"installed_gb\":null"), std::string::npos);
}

TEST(CpuMemoryFragment, ALongProcessorNameIsCutTo511Units) {
    CpuMemoryFacts facts;
    facts.processor_name = WideString(65536, u'c');
    facts.logical_processors = 1;
    EXPECT_EQ(cpu_memory_fragment(facts).substr(0, 16 + 511 + 2),
              "{\"cpu\":{\"name\":\"" + std::string(511, 'c') + "\",");
}

std::string core_table(std::initializer_list<uint32_t> relationships, size_t extra_bytes = 0) {
    std::string table;
    for (uint32_t relationship : relationships) {
        std::string entry(32, '\0');
        entry[8] = static_cast<char>(relationship);
        table += entry;
    }
    return table + std::string(extra_bytes, '\0');
}

TEST(CpuMemoryFragment, CountsCoreEntriesOfTheProcessorTable) {
    int queries = 0;
    auto answer = [&](std::string table) {
        return [&queries, table](uint32_t) -> std::optional<std::string> {
            ++queries;
            return table;
        };
    };
    EXPECT_EQ(count_physical_cores(128, answer(core_table({0, 2, 0, 3}))), 2u);
    // A trailing partial entry is not read, even when it would be a core.
    EXPECT_EQ(count_physical_cores(160, answer(core_table({0, 1}) + std::string(31, '\0'))), 1u);
    EXPECT_EQ(count_physical_cores(64, answer(core_table({1, 2}))), std::nullopt);
    EXPECT_EQ(count_physical_cores(64, [](uint32_t) -> std::optional<std::string> { return std::nullopt; }),
              std::nullopt);
    queries = 0;
    EXPECT_EQ(count_physical_cores(65537, answer(core_table({0}))), std::nullopt);
    EXPECT_EQ(count_physical_cores(0, answer(core_table({0}))), std::nullopt);
    EXPECT_EQ(queries, 0) << "no buffer is asked for outside 1..65536 bytes";
    EXPECT_EQ(count_physical_cores(65536, answer(core_table({0, 0, 0}))), 3u);
}

}  // namespace
