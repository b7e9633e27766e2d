// The fixed list of collection modules: the worker's gate and the parent's running order.
// Which function collects each module is bound where the collector worker role starts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "json/json_text.h"

struct ModuleEntry {
    std::u16string_view id;
    uint32_t time_limit_ms;
    bool runs_in_emergency;
};

inline constexpr size_t kModuleCount = 12;

// The twelve worker modules in running order.
const std::array<ModuleEntry, kModuleCount>& module_catalogue();

// True exactly when the id equals one of the twelve worker ids (case-sensitive).
bool is_known_module(std::u16string_view id);

// The catalogue entry with this id, or nullptr.
const ModuleEntry* find_module(std::u16string_view id);
