#include "workers/catalogue.h"

#include "collectors/cpu_memory.h"
#include "collectors/devices.h"
#include "collectors/network.h"
#include "collectors/processes.h"
#include "collectors/storage.h"
#include "collectors/events.h"
#include "collectors/performance.h"
#include "collectors/security_services.h"
#include "collectors/startup.h"
#include "collectors/system_identity.h"
#include "probe/disk_activity.h"
#include "probe/resource_probe.h"

const std::array<ModuleEntry, kModuleCount>& module_catalogue() {
    static constexpr std::array<ModuleEntry, kModuleCount> kCatalogue = {{
        {u"01-resource-probe", probe_resources, 2500, true},
        {u"01-disk-activity", probe_disk_activity, 2500, false},
        {u"10-system-id", collect_system_identity, 2000, true},
        {u"11-cpu-memory-basic", collect_cpu_memory, 2000, true},
        {u"12-storage-basic", collect_storage, 5000, false},
        {u"13-devices", collect_devices, 4000, false},
        {u"14-network", collect_network, 2500, false},
        {u"15-processes", collect_processes, 3000, false},
        {u"16-startup", collect_startup, 2000, false},
        {u"17-performance", collect_performance, 4000, false},
        {u"18-events", collect_events, 3000, false},
        {u"19-security-services", collect_security_services, 2500, false},
    }};
    return kCatalogue;
}

const ModuleEntry* find_module(std::u16string_view id) {
    for (const ModuleEntry& entry : module_catalogue()) {
        if (text_equals(entry.id, id)) return &entry;
    }
    return nullptr;
}

bool is_known_module(std::u16string_view id) { return find_module(id) != nullptr; }
