#include "workers/module_run.h"

ModuleRun new_module_run() { return ModuleRun{}; }

bool run_succeeded(const ModuleRun& run) {
    return text_equals(run.status, "OK") || text_equals(run.status, "PARTIAL");
}

Utf8String module_entry_json(const ModuleRun& run) {
    Utf8String entry = "{\"id\":";
    entry += json_quote(to_utf8(run.id));
    entry += ",\"status\":";
    entry += json_quote(run.status);
    entry += ",\"duration_ms\":";
    entry += format_uint(run.duration_ms);
    entry += ",\"error_code\":";
    entry += format_uint(run.error_code);
    entry += ",\"worker_peak_working_set_bytes\":";
    entry += format_uint(run.worker_peak_working_set_bytes);
    entry += "}";
    return entry;
}
