// The private code a user pastes to send the report to a support case:
// "QRT-C-" + 16 upper-case hex digits + ":" + 64 lower-case hex digits (87 bytes).
#pragma once

#include "json/json_text.h"

inline constexpr size_t kCaseCodeBytes = 87;

// Splits a valid code into the case identifier (the first 22 bytes) and the access token (the
// 64 bytes after the colon). On failure neither out is touched. Nothing is trimmed.
bool parse_case_code(std::string_view text, Utf8String& case_id, Utf8String& access_token);
