#include "run/collector_worker.h"

#include <iterator>

#include "collectors/cpu_memory.h"
#include "collectors/devices.h"
#include "collectors/events.h"
#include "collectors/network.h"
#include "collectors/performance.h"
#include "collectors/processes.h"
#include "collectors/security_services.h"
#include "collectors/startup.h"
#include "collectors/storage.h"
#include "collectors/system_identity.h"
#include "platform/files.h"
#include "platform/process.h"
#include "probe/disk_activity.h"
#include "probe/resource_probe.h"
#include "workers/catalogue.h"

namespace {

struct CollectorBinding {
    std::u16string_view id;
    CollectorEntry collector;
};

// The function of each module id. The catalogue alone orders the modules: this table is read
// by id, and the checks below keep it and the catalogue naming the same modules.
constexpr CollectorBinding kCollectors[] = {
    {kResourceProbeModule, probe_resources},
    {kDiskActivityModule, probe_disk_activity},
    {kSystemIdentityModule, collect_system_identity},
    {kCpuMemoryModule, collect_cpu_memory},
    {kStorageModule, collect_storage},
    {u"13-devices", collect_devices},
    {u"14-network", collect_network},
    {u"15-processes", collect_processes},
    {u"16-startup", collect_startup},
    {u"17-performance", collect_performance},
    {u"18-events", collect_events},
    {u"19-security-services", collect_security_services},
};

constexpr bool is_bound(std::u16string_view module_id) {
    for (const CollectorBinding& binding : kCollectors) {
        if (binding.id == module_id) return true;
    }
    return false;
}

// Every catalogue module has a function, and every id bound here is a catalogue module.
constexpr bool bindings_match_catalogue() {
    for (const ModuleEntry& entry : module_catalogue()) {
        if (!is_bound(entry.id)) return false;
    }
    for (const CollectorBinding& binding : kCollectors) {
        if (!is_known_module(binding.id)) return false;
    }
    return std::size(kCollectors) == kModuleCount;
}
static_assert(bindings_match_catalogue());

}  // namespace

CollectorEntry collector_of(std::u16string_view module_id) {
    // The catalogue is the gate: an id is known there or nowhere.
    if (!is_known_module(module_id)) return nullptr;
    for (const CollectorBinding& binding : kCollectors) {
        if (binding.id == module_id) return binding.collector;
    }
    return nullptr;
}

uint32_t run_collector_worker(const WideString& module_id, const WideString& output_path) {
    const CollectorEntry collector = collector_of(module_id);
    if (collector == nullptr) return kWorkerUnknownModule;
    // The file is written only after the collector returned: a worker stopped while it
    // collects leaves no file behind.
    const JsonFragment fragment = collector();
    const bool written = write_whole_file(output_path, fragment, true);
    // Last, so that the peak covers the fragment's text and its writing.
    report_own_peak();
    return written ? kWorkerWritten : kWorkerWriteFailed;
}
