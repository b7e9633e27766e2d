// Module 11-cpu-memory-basic: processor name, cores and threads; installed and available
// memory and memory pressure.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "json/json_text.h"
#include "platform/system_info.h"

// {"cpu":{"name":...,"cores":...,"threads":...},"memory":{"installed_gb":...,
// "available_mb":...,"pressure":...}}; never empty, threads always a number.
JsonFragment cpu_memory_fragment(const CpuMemoryFacts& facts);

JsonFragment collect_cpu_memory();

// Processor information is a table of 32-byte entries whose relationship (offset 8, 32-bit)
// is 0 for a processor core. needed_length is what the first query asked for; query(length)
// fills a zeroed buffer of that length and returns the bytes filled. Nothing is queried for a
// length of 0 or above 65536; a failed query or no core entry gives nothing.
inline constexpr uint32_t kProcessorInformationEntryBytes = 32;
inline constexpr uint32_t kProcessorInformationMaxBytes = 65536;
std::optional<uint32_t> count_physical_cores(
    uint32_t needed_length, const std::function<std::optional<std::string>(uint32_t)>& query);
