#include "probe/disk_activity.h"

#include <algorithm>

#include "platform/system_info.h"
#include "workers/catalogue.h"
#include "workers/launcher.h"

JsonFragment disk_activity_fragment(const std::optional<double>& idle_percent) {
    if (!idle_percent) return "{\"disk_active_percent\":null}";
    double active = 100.0 - *idle_percent;
    // NaN fails every comparison: it ends at 100.
    if (!(active <= 100.0)) active = 100.0;
    if (active < 0.0) active = 0.0;
    return "{\"disk_active_percent\":" + format_fixed2(active) + "}";
}

JsonFragment probe_disk_activity() { return disk_activity_fragment(sample_disk_idle_percent()); }

void merge_disk_run(ModuleRun& probe, const ModuleRun& disk) {
    const bool disk_ok = text_equals(disk.status, "OK");
    constexpr std::string_view kNullDisk = "\"disk_active_percent\":null";
    const size_t at = probe.fragment.find(kNullDisk);
    if (disk_ok && at != Utf8String::npos) {
        probe.fragment.replace(at, kNullDisk.size(), json_object_body(disk.fragment));
    }
    if (!probe.fragment.empty() && probe.fragment.back() == '}') {
        probe.fragment.pop_back();
        probe.fragment += ",\"disk_probe\":{\"status\":";
        probe.fragment += json_quote(disk.status);
        probe.fragment += ",\"duration_ms\":";
        probe.fragment += format_uint(disk.duration_ms);
        probe.fragment += ",\"error_code\":";
        probe.fragment += format_uint(disk.error_code);
        probe.fragment += ",\"sample_ms\":";
        probe.fragment += disk_ok ? "1000" : "null";
        probe.fragment += "}}";
    }
    probe.duration_ms += disk.duration_ms;
    probe.worker_peak_working_set_bytes =
        std::max(probe.worker_peak_working_set_bytes, disk.worker_peak_working_set_bytes);
}

void run_disk_activity_step(ModuleRun& probe, const WideString& program,
                            const WideString& scan_directory, uint32_t disk_time_limit_ms) {
    ModuleRun disk = new_module_run();
    disk.id = WideString(kDiskActivityModule);
    disk.status = "SKIPPED";
    if (!contains_marker(probe.fragment, "\"EMERGENCY\"")) {
        disk = run_module(program, scan_directory, WideString(kDiskActivityModule),
                          disk_time_limit_ms);
    }
    merge_disk_run(probe, disk);
}
