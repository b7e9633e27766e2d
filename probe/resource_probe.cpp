#include "probe/resource_probe.h"

#include "collectors/performance.h"
#include "probe/disk_activity.h"
#include "workers/catalogue.h"
#include "workers/launcher.h"

namespace {

constexpr uint64_t kEmergencyAvailableBytes = 256ull << 20;
constexpr uint64_t kNormalAvailableBytes = 768ull << 20;

}  // namespace

Utf8String resource_mode_for(const std::optional<MemoryStatus>& memory) {
    if (!memory) return "EMERGENCY";
    if (memory->available_bytes < kEmergencyAvailableBytes || memory->load_percent >= 95) {
        return "EMERGENCY";
    }
    if (memory->available_bytes >= kNormalAvailableBytes && memory->load_percent < 85) {
        return "NORMAL";
    }
    return "LOW_RESOURCE";
}

ResourceSample make_resource_sample(const std::optional<MemoryStatus>& memory,
                                    const std::optional<uint64_t>& system_free_bytes,
                                    const std::optional<SystemTimes>& first,
                                    const std::optional<SystemTimes>& second) {
    ResourceSample sample;
    if (memory) {
        sample.memory_valid = true;
        sample.installed_mb = memory->total_bytes >> 20;
        sample.available_mb = memory->available_bytes >> 20;
        sample.memory_load = memory->load_percent;
    }
    sample.mode = resource_mode_for(memory);
    if (system_free_bytes) {
        sample.system_free_valid = true;
        sample.system_free_mb = *system_free_bytes >> 20;
    }
    if (const auto busy = cpu_average(first, second)) {
        sample.cpu_valid = true;
        sample.cpu_sample_percent = *busy;
    }
    return sample;
}

ResourceSample sample_resources() {
    const auto memory = read_memory_status();
    const auto free_bytes = system_drive_free_bytes();
    const auto first = read_system_times();
    sleep_ms(kCpuSampleMs);
    const auto second = first ? read_system_times() : std::nullopt;
    return make_resource_sample(memory, free_bytes, first, second);
}

JsonFragment resource_probe_fragment(const ResourceSample& sample) {
    const Utf8String null = "null";
    JsonFragment out = "{\"mode\":";
    out += json_quote(sample.mode);
    out += ",\"installed_mb\":";
    out += sample.memory_valid ? format_uint(sample.installed_mb) : null;
    out += ",\"available_mb\":";
    out += sample.memory_valid ? format_uint(sample.available_mb) : null;
    out += ",\"memory_load\":";
    out += sample.memory_valid ? format_uint(sample.memory_load) : null;
    out += ",\"cpu_sample_percent\":";
    out += sample.cpu_valid ? format_fixed2(sample.cpu_sample_percent) : null;
    out += ",\"disk_active_percent\":";
    out += sample.disk_active_valid ? format_fixed2(sample.disk_active_percent) : null;
    out += ",\"system_free_mb\":";
    out += sample.system_free_valid ? format_uint(sample.system_free_mb) : null;
    out += ",\"sample_ms\":250}";
    return out;
}

JsonFragment probe_resources() { return resource_probe_fragment(sample_resources()); }

ModuleRun run_resource_probe(const WideString& program, const WideString& scan_directory,
                             uint32_t disk_time_limit_ms) {
    ModuleRun probe = run_module(program, scan_directory, WideString(kResourceProbeModule),
                                 catalogue_entry(kResourceProbeModule).time_limit_ms);
    if (!run_succeeded(probe)) return probe;
    run_disk_activity_step(probe, program, scan_directory, disk_time_limit_ms);
    probe.status = contains_marker(probe.fragment, ":null") ? "PARTIAL" : "OK";
    return probe;
}

bool probe_emergency(const ModuleRun& probe) {
    return !run_succeeded(probe) || contains_marker(probe.fragment, "\"EMERGENCY\"");
}

Utf8String resource_mode_of(const ModuleRun& probe) {
    if (probe_emergency(probe)) return "EMERGENCY";
    if (contains_marker(probe.fragment, "\"LOW_RESOURCE\"")) return "LOW_RESOURCE";
    return "NORMAL";
}
