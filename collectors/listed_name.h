// Names shown in the report's lists are cut to a fixed number of UTF-16 units, so that one
// long name cannot crowd a fragment. A cut may split a surrogate pair; to_utf8 then writes
// the replacement character for the lone half.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/json_text.h"

inline constexpr size_t kListedNameUnits = 40;

inline WideString listed_name(std::u16string_view text) {
    return WideString(text.substr(0, kListedNameUnits));
}
