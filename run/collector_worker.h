// The collector worker role: run one catalogue module and write its fragment file.
#pragma once

#include <cstdint>

#include "json/json_text.h"

// Exit codes of the role.
inline constexpr uint32_t kWorkerWritten = 0;
inline constexpr uint32_t kWorkerUnknownModule = 2;
inline constexpr uint32_t kWorkerWriteFailed = 3;

uint32_t run_collector_worker(const WideString& module_id, const WideString& output_path);
