// The resource probe: how much room the machine has before any collector runs. The worker
// side measures; the parent side runs the probe and disk workers, folds them into one record
// and derives the scan's resource mode from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json_text.h"
#include "platform/system_info.h"
#include "workers/module_run.h"

// The CPU sample window of the probe worker.
inline constexpr uint32_t kCpuSampleMs = 250;

struct ResourceSample {
    bool memory_valid = false;
    bool cpu_valid = false;
    bool disk_active_valid = false;  // never set here: the disk worker measures it
    uint64_t installed_mb = 0;
    uint64_t available_mb = 0;
    uint64_t system_free_mb = 0;
    bool system_free_valid = false;
    uint32_t memory_load = 0;
    double cpu_sample_percent = 0;
    double disk_active_percent = 0;
    Utf8String mode = "EMERGENCY";
};

// The worker-side mode, from memory alone: EMERGENCY without memory status, below 256 MiB
// available or at a load of 95 or more; NORMAL from 768 MiB available with a load below 85;
// LOW_RESOURCE otherwise.
Utf8String resource_mode_for(const std::optional<MemoryStatus>& memory);

// The sample from its measurements (system drive free bytes, two CPU readings).
ResourceSample make_resource_sample(const std::optional<MemoryStatus>& memory,
                                    const std::optional<uint64_t>& system_free_bytes,
                                    const std::optional<SystemTimes>& first,
                                    const std::optional<SystemTimes>& second);

ResourceSample sample_resources();
JsonFragment resource_probe_fragment(const ResourceSample& sample);
JsonFragment probe_resources();

// Parent side.
ModuleRun run_resource_probe(const WideString& program, const WideString& scan_directory,
                             uint32_t disk_time_limit_ms);
bool probe_emergency(const ModuleRun& probe);
Utf8String resource_mode_of(const ModuleRun& probe);
