// The disk activity probe: how busy the physical disks are over one second. Its worker's
// outcome is folded into the resource probe's record.
#pragma once

#include <optional>

#include "json/json_text.h"
#include "workers/module_run.h"

// {"disk_active_percent":X} with X = 100 - idle, limited to 0..100 (a value that is not a
// number reads as 100); {"disk_active_percent":null} without an idle value.
JsonFragment disk_activity_fragment(const std::optional<double>& idle_percent);

JsonFragment probe_disk_activity();

// Folds a disk run into the resource probe run: its measured value replaces the probe's null
// (only for an OK disk run), a disk_probe member closes the probe object, the durations add
// up and the larger peak stays.
void merge_disk_run(ModuleRun& probe, const ModuleRun& disk);

// Runs the disk worker unless the probe reported EMERGENCY (then the disk run is SKIPPED), and
// merges it.
void run_disk_activity_step(ModuleRun& probe, const WideString& program,
                            const WideString& scan_directory, uint32_t disk_time_limit_ms);
