#include "workers/catalogue.h"

const std::array<ModuleEntry, kModuleCount>& module_catalogue() {
    static constexpr std::array<ModuleEntry, kModuleCount> kCatalogue = {{
        {u"01-resource-probe", 2500, true},
        {u"01-disk-activity", 2500, false},
        {u"10-system-id", 2000, true},
        {u"11-cpu-memory-basic", 2000, true},
        {u"12-storage-basic", 5000, false},
        {u"13-devices", 4000, false},
        {u"14-network", 2500, false},
        {u"15-processes", 3000, false},
        {u"16-startup", 2000, false},
        {u"17-performance", 4000, false},
        {u"18-events", 3000, false},
        {u"19-security-services", 2500, false},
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
