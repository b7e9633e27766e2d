#include "run/scan_report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/process.h"
#include "probe/resource_probe.h"
#include "run/version.h"
#include "workers/catalogue.h"

namespace {

constexpr double kThrottleDiskActivity = 90.0;

// Where the head's records stand in the run list.
constexpr size_t kProbeRecord = record_position(kResourceProbeModule);
constexpr size_t kIdentityRecord = record_position(kSystemIdentityModule);
constexpr size_t kCpuMemoryRecord = record_position(kCpuMemoryModule);
constexpr size_t kStorageRecord = record_position(kStorageModule);

// The number after "disk_active_percent": as the C library reads a double; no number is 0.
double disk_activity_of(const Utf8String& probe_fragment) {
    constexpr std::string_view kKey = "\"disk_active_percent\":";
    const size_t at = probe_fragment.find(kKey);
    if (at == Utf8String::npos) return 0;
    const std::string rest = probe_fragment.substr(at + kKey.size());
    return std::strtod(rest.c_str(), nullptr);
}

// The fragment's members without the braces; the fallback when the run did not succeed.
Utf8String members_or(const ModuleRun& run, const char* fallback) {
    return run_succeeded(run) ? json_object_body(run.fragment) : Utf8String(fallback);
}

}  // namespace

Utf8String scan_id_from_guid(const std::optional<std::array<uint8_t, 16>>& guid) {
    if (!guid) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    Utf8String id = "QRT-";
    for (uint8_t byte : *guid) {
        id.push_back(kHex[byte >> 4]);
        id.push_back(kHex[byte & 0x0F]);
    }
    return id;
}

Utf8String make_scan_id() { return scan_id_from_guid(new_guid()); }

Utf8String format_timestamp(const UtcTime& time) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u:%02uZ", time.year, time.month,
                  time.day, time.hour, time.minute, time.second);
    return buffer;
}

Utf8String utc_timestamp() { return format_timestamp(utc_now()); }

Utf8String choose_execution_profile(std::string_view resource_mode, uint64_t installed_mb,
                                    bool hdd_present, uint32_t logical_processors,
                                    bool installed_memory_known) {
    if (!installed_memory_known) return "EMERGENCY";
    if (text_equals(resource_mode, "EMERGENCY")) return "EMERGENCY";
    // 4096 MB itself counts as low memory; 16384 MB is already enough.
    if (installed_mb <= 4096 && (hdd_present || logical_processors <= 4)) return "LEGACY";
    if (installed_mb <= 4096 || text_equals(resource_mode, "LOW_RESOURCE")) return "LOW_RESOURCE";
    if (hdd_present || installed_mb < 16384 || logical_processors < 8) return "STANDARD";
    return "MODERN";
}

ScanFacts scan_facts(const std::vector<ModuleRun>& head_records, bool emergency) {
    const ModuleRun& probe = head_records.at(kProbeRecord);
    const ModuleRun& cpu = head_records.at(kCpuMemoryRecord);
    const ModuleRun& storage = head_records.at(kStorageRecord);
    ScanFacts facts;
    facts.emergency = emergency;
    facts.resource_mode = emergency ? Utf8String("EMERGENCY") : resource_mode_of(probe);
    facts.hdd_present = run_succeeded(storage) && contains_marker(storage.fragment, "\"HDD\"");
    facts.installed_memory_known =
        run_succeeded(probe) && !contains_marker(probe.fragment, "\"installed_mb\":null");
    facts.installed_mb = json_read_uint(probe.fragment, "installed_mb");
    facts.logical_processors = static_cast<uint32_t>(json_read_uint(cpu.fragment, "threads"));
    facts.disk_activity = disk_activity_of(probe.fragment);
    facts.throttle = facts.disk_activity > kThrottleDiskActivity &&
                     !contains_marker(probe.fragment, "\"disk_active_percent\":null") &&
                     facts.hdd_present && run_succeeded(probe);
    facts.profile = choose_execution_profile(facts.resource_mode, facts.installed_mb, facts.hdd_present,
                                             facts.logical_processors, facts.installed_memory_known);
    return facts;
}

Utf8String start_scan_report(const Utf8String& scan_id, const std::vector<ModuleRun>& head_records,
                             bool emergency) {
    const ScanFacts facts = scan_facts(head_records, emergency);
    const ModuleRun& probe = head_records.at(kProbeRecord);

    Utf8String report =
        "{\"schema_version\":1,\"agent_version\":\"" VATRELUXINO_VERSION "\",\"scan_id\":";
    report += json_quote(scan_id);
    report += ",\"timestamp\":";
    report += json_quote(utc_timestamp());
    report += ",";
    report += members_or(head_records.at(kIdentityRecord), "\"machine\":{},\"os\":{}");
    report += ",";
    report += members_or(head_records.at(kCpuMemoryRecord), "\"cpu\":{},\"memory\":{}");
    report += ",\"storage\":";
    report += run_succeeded(head_records.at(kStorageRecord))
                  ? head_records.at(kStorageRecord).fragment
                  : Utf8String("[]");
    report += ",\"resource_probe\":";
    // A probe worker that exited 0 but left no readable file has an empty fragment; null keeps
    // the document valid.
    report += probe.fragment.empty() ? Utf8String("null") : probe.fragment;
    report += ",\"execution\":{\"profile\":";
    report += json_quote(facts.profile);
    report += ",\"resource_mode\":";
    report += json_quote(facts.resource_mode);
    report += ",\"throttle_mode\":";
    report += facts.throttle ? "true" : "false";
    report += ",\"elevated\":";
    report += is_elevated() ? "true" : "false";
    report += ",\"parallelism\":1,\"deep_scan\":false}";
    return report;
}

void add_module_members(Utf8String& report, const ModuleRun& run) {
    if (!run_succeeded(run) || run.fragment.size() < 3) return;
    report += ",";
    report += json_object_body(run.fragment);
}

ScanReportTail finish_scan_report(Utf8String& report, const std::vector<ModuleRun>& runs,
                                  uint64_t start_tick) {
    ScanReportTail tail;
    uint64_t max_worker = 0;
    bool all_ok = true;
    report += ",\"modules\":[";
    for (size_t i = 0; i < runs.size(); ++i) {
        if (i > 0) report += ",";
        report += module_entry_json(runs[i]);
        max_worker = std::max(max_worker, runs[i].worker_peak_working_set_bytes);
        all_ok = all_ok && text_equals(runs[i].status, "OK");
    }
    const uint64_t parent_peak = own_peak_working_set_bytes();
    tail.scan_status = all_ok ? "OK" : "PARTIAL";
    tail.aggregate_upper_bound_bytes = parent_peak + max_worker;
    report += "],\"scan_status\":";
    report += json_quote(tail.scan_status);
    report += ",\"metrics\":{\"elapsed_ms\":";
    report += format_uint(tick_count_ms() - start_tick);
    report += ",\"parent_peak_working_set_bytes\":";
    report += format_uint(parent_peak);
    report += ",\"max_worker_working_set_bytes\":";
    report += format_uint(max_worker);
    report += ",\"aggregate_upper_bound_bytes\":";
    report += format_uint(tail.aggregate_upper_bound_bytes);
    report +=
        "},\"recommendations\":[],\"diagnosis\":{\"status\":\"EXTENDED_PRELIMINARY\","
        "\"hardware_suspected\":null,\"software_repairable\":null}}\n";
    return tail;
}
