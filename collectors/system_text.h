// Texts of the machine and its system (hardware identity, OS name and build number, processor
// name) are at most what the Windows registry reader returns: 511 UTF-16 units. The Linux back
// end takes them from files of up to 64 KiB, so they are cut to the same length here, once for
// both builds; the report's schema holds the same limit. A cut may split a surrogate pair;
// to_utf8 then writes the replacement character for the lone half.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/json_text.h"
#include "platform/registry_text.h"

inline constexpr size_t kSystemTextUnits = kRegistryBufferBytes / 2 - 1;

inline WideString system_text(std::u16string_view text) {
    return WideString(text.substr(0, kSystemTextUnits));
}
