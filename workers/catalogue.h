// The agent's module table: the worker's gate, the parent's running order, the step of the
// scan that runs each module and the place of each record in the report's module list. No
// other file lists the modules: the scan run reads its steps from here, the collector worker
// binds a function to each id, and the viewer's copy (viewer/src/agent_modules.js) is written
// from this table by tests/viewer_modules.cpp, which the unit suite runs as a check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The step of the scan that runs a module; the table lists the modules step by step.
enum class ModuleStep : uint8_t {
    // Run first, by the resource probe step; its record decides the resource mode.
    ResourceProbe,
    // Run by the resource probe step after the probe, unless the probe reported EMERGENCY; its
    // outcome is folded into the probe's record, so the report has no record under its id.
    FoldedIntoProbe,
    // Run without a progress line; the report's head is written from these records.
    Head,
    // Announced by a progress line; its members follow the head.
    Body,
};

struct ModuleEntry {
    std::u16string_view id;
    uint32_t time_limit_ms;
    bool runs_in_emergency;
    ModuleStep step;
};

// The scan's own first record: written by the parent, never a worker id.
inline constexpr std::u16string_view kBootstrapModule = u"00-bootstrap";
// The modules that other parts name: the resource probe step runs the first two, the report's
// head reads the records of all but the disk activity module.
inline constexpr std::u16string_view kResourceProbeModule = u"01-resource-probe";
inline constexpr std::u16string_view kDiskActivityModule = u"01-disk-activity";
inline constexpr std::u16string_view kSystemIdentityModule = u"10-system-id";
inline constexpr std::u16string_view kCpuMemoryModule = u"11-cpu-memory-basic";
inline constexpr std::u16string_view kStorageModule = u"12-storage-basic";

// The twelve worker modules in running order. Their time limits add up to 35000 ms, the
// longest a scan's workers can take.
inline constexpr std::array<ModuleEntry, 12> kModuleCatalogue = {{
    {kResourceProbeModule, 2500, true, ModuleStep::ResourceProbe},
    {kDiskActivityModule, 2500, false, ModuleStep::FoldedIntoProbe},
    {kSystemIdentityModule, 2000, true, ModuleStep::Head},
    {kCpuMemoryModule, 2000, true, ModuleStep::Head},
    {kStorageModule, 5000, false, ModuleStep::Head},
    {u"13-devices", 4000, false, ModuleStep::Body},
    {u"14-network", 2500, false, ModuleStep::Body},
    {u"15-processes", 3000, false, ModuleStep::Body},
    {u"16-startup", 2000, false, ModuleStep::Body},
    {u"17-performance", 4000, false, ModuleStep::Body},
    {u"18-events", 3000, false, ModuleStep::Body},
    {u"19-security-services", 2500, false, ModuleStep::Body},
}};

inline constexpr size_t kModuleCount = kModuleCatalogue.size();

inline constexpr const std::array<ModuleEntry, kModuleCount>& module_catalogue() {
    return kModuleCatalogue;
}

// The position of the module with this id in the catalogue, or kModuleCount. Ids are equal
// when they hold the same UTF-16 code units: the comparison is case-sensitive.
constexpr size_t module_index(std::u16string_view id) {
    size_t index = 0;
    while (index < kModuleCount && kModuleCatalogue[index].id != id) ++index;
    return index;
}

// True exactly when the id equals one of the twelve worker ids.
constexpr bool is_known_module(std::u16string_view id) {
    return module_index(id) < kModuleCount;
}

// The catalogue entry with this id, or nullptr.
constexpr const ModuleEntry* find_module(std::u16string_view id) {
    const size_t index = module_index(id);
    return index < kModuleCount ? &kModuleCatalogue[index] : nullptr;
}

// The entry of a module that other parts name; the id must be in the catalogue (an id outside
// it does not compile where the entry is a constant).
constexpr const ModuleEntry& catalogue_entry(std::u16string_view id) {
    return kModuleCatalogue.at(module_index(id));
}

// Whether the report's module list has a record under the module's own id.
constexpr bool has_own_record(const ModuleEntry& entry) {
    return entry.step != ModuleStep::FoldedIntoProbe;
}

inline constexpr size_t kNoRecord = SIZE_MAX;

// Where a module's record stands in the report's module list, which is also the parent's run
// list: the bootstrap record at 0, then the modules with a record of their own in catalogue
// order. kNoRecord for an id without a record of its own.
constexpr size_t record_position(std::u16string_view id) {
    if (id == kBootstrapModule) return 0;
    size_t position = 1;
    for (const ModuleEntry& entry : kModuleCatalogue) {
        if (!has_own_record(entry)) continue;
        if (entry.id == id) return position;
        ++position;
    }
    return kNoRecord;
}

// How many records the run list holds when the report's head is written: the bootstrap record,
// the resource probe's and one per head module.
constexpr size_t head_record_count() {
    size_t count = 1;
    for (const ModuleEntry& entry : kModuleCatalogue) {
        if (has_own_record(entry) && entry.step != ModuleStep::Body) ++count;
    }
    return count;
}
inline constexpr size_t kHeadRecordCount = head_record_count();
