// The record of one module's run in one scan, and its entry in the report's module list.
#pragma once

#include <cstdint>

#include "json/json_text.h"

struct ModuleRun {
    WideString id;
    Utf8String status = "ERROR";  // OK, PARTIAL, ERROR, TIMEOUT or SKIPPED
    JsonFragment fragment = "null";
    uint32_t duration_ms = 0;
    uint32_t error_code = 0;  // an OS error number or the worker's exit code
    uint64_t worker_peak_working_set_bytes = 0;
};

// The default record: no id, ERROR, fragment null, every number 0.
ModuleRun new_module_run();

// True exactly for the statuses OK and PARTIAL.
bool run_succeeded(const ModuleRun& run);

// {"id":...,"status":...,"duration_ms":...,"error_code":...,"worker_peak_working_set_bytes":...}
Utf8String module_entry_json(const ModuleRun& run);
