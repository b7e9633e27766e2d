// The collector worker role: run one catalogue module and write its fragment file.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/json_text.h"

// Exit codes of the role.
inline constexpr uint32_t kWorkerWritten = 0;
inline constexpr uint32_t kWorkerUnknownModule = 2;
inline constexpr uint32_t kWorkerWriteFailed = 3;

// A collector takes no input and returns its fragment; it never fails outward.
using CollectorEntry = Utf8String (*)();

// The function that collects the catalogue module with this id, or nullptr for an id outside
// the catalogue.
CollectorEntry collector_of(std::u16string_view module_id);

uint32_t run_collector_worker(const WideString& module_id, const WideString& output_path);
