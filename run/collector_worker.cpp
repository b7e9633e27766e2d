#include "run/collector_worker.h"

#include <array>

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
#include "probe/disk_activity.h"
#include "probe/resource_probe.h"
#include "workers/catalogue.h"

namespace {

struct CollectorBinding {
    std::u16string_view id;
    CollectorEntry collector;
};

// One binding per catalogue module, in catalogue order.
constexpr std::array<CollectorBinding, kModuleCount> kCollectors = {{
    {u"01-resource-probe", probe_resources},
    {u"01-disk-activity", probe_disk_activity},
    {u"10-system-id", collect_system_identity},
    {u"11-cpu-memory-basic", collect_cpu_memory},
    {u"12-storage-basic", collect_storage},
    {u"13-devices", collect_devices},
    {u"14-network", collect_network},
    {u"15-processes", collect_processes},
    {u"16-startup", collect_startup},
    {u"17-performance", collect_performance},
    {u"18-events", collect_events},
    {u"19-security-services", collect_security_services},
}};

}  // namespace

CollectorEntry collector_of(std::u16string_view module_id) {
    // The catalogue is the gate: an id is known there or nowhere.
    if (!is_known_module(module_id)) return nullptr;
    for (const CollectorBinding& binding : kCollectors) {
        if (text_equals(binding.id, module_id)) return binding.collector;
    }
    return nullptr;
}

uint32_t run_collector_worker(const WideString& module_id, const WideString& output_path) {
    const CollectorEntry collector = collector_of(module_id);
    if (collector == nullptr) return kWorkerUnknownModule;
    // The file is written only after the collector returned: a worker stopped while it
    // collects leaves no file behind.
    const JsonFragment fragment = collector();
    return write_whole_file(output_path, fragment, true) ? kWorkerWritten : kWorkerWriteFailed;
}
