#include "run/collector_worker.h"

#include "platform/files.h"
#include "workers/catalogue.h"

uint32_t run_collector_worker(const WideString& module_id, const WideString& output_path) {
    const ModuleEntry* entry = find_module(module_id);
    if (entry == nullptr) return kWorkerUnknownModule;
    // The file is written only after the collector returned: a worker stopped while it
    // collects leaves no file behind.
    const JsonFragment fragment = entry->collector();
    return write_whole_file(output_path, fragment, true) ? kWorkerWritten : kWorkerWriteFailed;
}
