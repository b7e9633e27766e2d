// The service's clock, and the one place a moment is turned into UTC calendar fields and text
// (the API, the audit, the command line's lists, the log, the customer's text).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cases {

// Seconds since the Unix epoch.
int64_t unix_now();

// A moment's UTC calendar fields.
struct UtcDate {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};
UtcDate utc_date(std::chrono::system_clock::time_point moment);
UtcDate utc_date(int64_t seconds);

enum class UtcForm {
    Seconds,       // "2026-01-31T12:00:00Z": the API, the audit, the command line's lists
    Milliseconds,  // "2026-01-31T12:00:00.123Z": the log
};
std::string utc_text(std::chrono::system_clock::time_point moment, UtcForm form);
std::string utc_text(int64_t seconds, UtcForm form = UtcForm::Seconds);

// The Unix seconds of "YYYY-MM-DDTHH:MM:SSZ" (the form utc_text writes; a fraction of a
// second is allowed and dropped), or nullopt for any other text.
std::optional<int64_t> parse_utc_text(std::string_view text);
}  // namespace cases
