// The `pattern` keywords of the report's schema, checked by plain code. Every check reads the
// text once from left to right with no backtracking and no recursion, so its time is linear
// and its stack fixed, whatever the length of the text.
#pragma once

#include <string_view>

namespace intake {

// True when the whole text has the shape of the pattern.
using PatternCheck = bool (*)(std::string_view text);

// The check of one pattern text as it stands in the schema; nullptr for a pattern that this
// service has no check for (a schema with one cannot be loaded).
PatternCheck pattern_check(std::string_view pattern);

}  // namespace intake
