// The rules the module table must keep; a table that breaks one does not build.
#include "workers/catalogue.h"

namespace {

// Two decimal digits, a hyphen, then lower-case words joined by single hyphens.
constexpr bool well_formed_id(std::u16string_view id) {
    if (id.size() < 4 || id[2] != u'-') return false;
    for (size_t i = 0; i < 2; ++i) {
        if (id[i] < u'0' || id[i] > u'9') return false;
    }
    bool after_hyphen = true;
    for (size_t i = 3; i < id.size(); ++i) {
        const char16_t c = id[i];
        if (c == u'-') {
            if (after_hyphen) return false;
            after_hyphen = true;
        } else if (c >= u'a' && c <= u'z') {
            after_hyphen = false;
        } else {
            return false;
        }
    }
    return !after_hyphen;
}

constexpr bool ids_well_formed_and_distinct() {
    for (size_t i = 0; i < kModuleCount; ++i) {
        if (!well_formed_id(kModuleCatalogue[i].id)) return false;
        for (size_t j = 0; j < i; ++j) {
            if (kModuleCatalogue[i].id == kModuleCatalogue[j].id) return false;
        }
    }
    return well_formed_id(kBootstrapModule) && !is_known_module(kBootstrapModule);
}

// The scan runs the steps one after another, each step's modules in table order: the table's
// order is the running order only when it lists the steps in theirs.
constexpr bool steps_in_running_order() {
    for (size_t i = 1; i < kModuleCount; ++i) {
        if (kModuleCatalogue[i].step < kModuleCatalogue[i - 1].step) return false;
    }
    return true;
}

constexpr size_t modules_of(ModuleStep step) {
    size_t count = 0;
    for (const ModuleEntry& entry : kModuleCatalogue) count += entry.step == step ? 1 : 0;
    return count;
}

constexpr uint32_t total_time_limit_ms() {
    uint32_t total = 0;
    for (const ModuleEntry& entry : kModuleCatalogue) total += entry.time_limit_ms;
    return total;
}

}  // namespace

static_assert(ids_well_formed_and_distinct());
static_assert(steps_in_running_order());
// The resource probe step runs exactly the probe and the disk activity module, by these ids.
static_assert(modules_of(ModuleStep::ResourceProbe) == 1 &&
              modules_of(ModuleStep::FoldedIntoProbe) == 1);
static_assert(catalogue_entry(kResourceProbeModule).step == ModuleStep::ResourceProbe);
static_assert(catalogue_entry(kDiskActivityModule).step == ModuleStep::FoldedIntoProbe);
// The probe always runs, since it decides the mode; the disk activity module never runs in
// EMERGENCY, since the probe's EMERGENCY skips it.
static_assert(catalogue_entry(kResourceProbeModule).runs_in_emergency);
static_assert(!catalogue_entry(kDiskActivityModule).runs_in_emergency);
// The report's head reads these records and writes the members of these modules alone.
static_assert(modules_of(ModuleStep::Head) == 3);
static_assert(catalogue_entry(kSystemIdentityModule).step == ModuleStep::Head);
static_assert(catalogue_entry(kCpuMemoryModule).step == ModuleStep::Head);
static_assert(catalogue_entry(kStorageModule).step == ModuleStep::Head);
static_assert(record_position(kDiskActivityModule) == kNoRecord);
static_assert(record_position(kStorageModule) < kHeadRecordCount);
static_assert(total_time_limit_ms() == 35000);
