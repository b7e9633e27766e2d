// The scan report: one UTF-8 JSON text built by appending in three stages as the scan runs:
// the head once the head's records exist, one piece per later module, the tail at the end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "json/json_text.h"
#include "platform/system_info.h"
#include "workers/module_run.h"

// "QRT-" and the 16 GUID bytes in memory order as upper-case hex; empty without a GUID.
Utf8String scan_id_from_guid(const std::optional<std::array<uint8_t, 16>>& guid);
Utf8String make_scan_id();

// YYYY-MM-DDTHH:MM:SSZ.
Utf8String format_timestamp(const UtcTime& time);
Utf8String utc_timestamp();

Utf8String choose_execution_profile(std::string_view resource_mode, uint64_t installed_mb,
                                    bool hdd_present, uint32_t logical_processors,
                                    bool installed_memory_known);

// The execution facts read from the head's records (the run list's first kHeadRecordCount:
// bootstrap, resource probe, system identity, CPU and memory, storage) by marker tests and
// number reads.
struct ScanFacts {
    bool emergency = false;
    Utf8String resource_mode;
    bool hdd_present = false;
    bool installed_memory_known = false;
    uint64_t installed_mb = 0;
    uint32_t logical_processors = 0;
    double disk_activity = 0;
    bool throttle = false;
    Utf8String profile;
};
ScanFacts scan_facts(const std::vector<ModuleRun>& head_records, bool emergency);

// The head (schema_version through execution) from the head's records.
Utf8String start_scan_report(const Utf8String& scan_id, const std::vector<ModuleRun>& head_records,
                             bool emergency);

// The members of one later module, when it succeeded with a non-empty object.
void add_module_members(Utf8String& report, const ModuleRun& run);

struct ScanReportTail {
    Utf8String scan_status;  // OK or PARTIAL
    uint64_t aggregate_upper_bound_bytes = 0;
};

// The tail: module list, scan status, metrics and the fixed closing members.
ScanReportTail finish_scan_report(Utf8String& report, const std::vector<ModuleRun>& runs,
                                  uint64_t start_tick);
