// How the processor information table that the system fills is read, separate from the OS
// call so that both builds can test it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Processor information is a table of 32-byte entries whose relationship (offset 8, 32-bit)
// is 0 for a processor core. needed_length is what the first query asked for; query(length)
// fills a zeroed buffer of that length and returns the bytes filled. Nothing is queried for a
// length of 0 or above 65536; a failed query or no core entry gives nothing.
inline constexpr uint32_t kProcessorInformationEntryBytes = 32;
inline constexpr uint32_t kProcessorInformationMaxBytes = 65536;
std::optional<uint32_t> count_physical_cores(
    uint32_t needed_length, const std::function<std::optional<std::string>(uint32_t)>& query);
