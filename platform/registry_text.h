// The acceptance rule of the registry text reader, separate from the OS call so that both
// builds can test it.
#pragma once

#include <array>
#include <cstdint>

#include "json/json_text.h"

// The registry reader queries into a zero-filled buffer of 1024 bytes (512 UTF-16 units).
inline constexpr uint32_t kRegistryBufferBytes = 1024;
using RegistryBuffer = std::array<char16_t, kRegistryBufferBytes / 2>;

inline constexpr uint32_t kRegistryTypeString = 1;        // REG_SZ
inline constexpr uint32_t kRegistryTypeExpandString = 2;  // REG_EXPAND_SZ

// The text of a value query: empty unless the query returned 0, the type is a string type and
// the size fits the buffer; otherwise the buffer up to its first NUL, the last unit forced to
// NUL first (at most 511 units).
WideString registry_text_from_query(int32_t query_result, uint32_t type, RegistryBuffer buffer,
                                    uint32_t size_written);
