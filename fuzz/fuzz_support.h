// Shared by the fuzz targets: how a broken rule ends a run, and how raw input becomes
// UTF-16 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Names the rule and aborts, so that libFuzzer keeps the input as a crash file.
inline void require(bool holds, const char* rule) {
    if (holds) return;
    std::fprintf(stderr, "broken rule: %s\n", rule);
    std::abort();
}

// The input as little-endian UTF-16 code units; an odd last byte is dropped.
inline std::u16string utf16_units(const uint8_t* data, size_t size) {
    std::u16string units;
    units.reserve(size / 2);
    for (size_t i = 0; i + 1 < size; i += 2) {
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return units;
}
