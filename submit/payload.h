// The submission hand-over: what the parent puts in the shared section and how the submit
// worker reads it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json_text.h"
#include "platform/submission.h"

// The largest report that is sent; with the 164 bytes around it the payload stays far inside
// the section.
inline constexpr size_t kMaxReportBytes = 64000;

// Exit codes of the submit worker besides the transport's result numbers.
inline constexpr uint32_t kSubmitAccepted = 0;
inline constexpr uint32_t kSubmitBadHandle = 2;
inline constexpr uint32_t kSubmitMapFailed = 3;
inline constexpr uint32_t kSubmitNotAccepted = 4;

// {"action":"case_submit","case_id":...,"access_token":...,"consent":true,"scan":REPORT}
Utf8String build_submission_payload(std::string_view case_id, std::string_view access_token,
                                    std::string_view report);

// The handle number of the worker's argument: decimal digits that fill the whole argument
// (an optional leading sign and blanks as the C runtime's conversion takes them), not 0.
// Nothing for anything else.
std::optional<uint64_t> parse_handle_argument(std::u16string_view argument);

// The bytes before the first zero byte of the section; nothing when it holds no zero byte.
std::optional<std::string_view> payload_in_section(std::string_view section);

// The worker's exit code from the transport's outcome.
uint32_t submit_exit_code(bool accepted, uint32_t result_number);

// Overwrites the whole buffer of a text that held a secret (its capacity, not just its size).
void wipe_secret(std::string& text);
