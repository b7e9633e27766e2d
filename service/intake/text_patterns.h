// The `pattern`s of the report's schema, checked by plain code: one look at each character, no
// backtracking, no regular expression engine. Each is anchored at both ends, as in the schema.
#pragma once

#include <string_view>

// ^QRT-[0-9A-F]{32}$
bool is_scan_id_text(std::string_view text);
// ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$
bool is_timestamp_text(std::string_view text);
// ^[0-9]+\.[0-9]+$
bool is_version_text(std::string_view text);
// ^[0-9]+$
bool is_build_text(std::string_view text);

using TextPatternCheck = bool (*)(std::string_view);
// The check for a pattern of the schema, written as the schema writes it; nullptr for a
// pattern that has none (the schema is then refused at load).
TextPatternCheck text_pattern_check(std::string_view pattern);
