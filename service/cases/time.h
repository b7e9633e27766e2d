// The service's clock and the one way it writes a moment for people and logs: UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Seconds since the Unix epoch.
int64_t unix_now();

enum class UtcForm {
    Seconds,       // "2026-01-31T12:00:00Z": the API, the audit, the command line's lists
    Milliseconds,  // "2026-01-31T12:00:00.123Z": the log
    Date,          // "31/01/2026": the customer's text
};
std::string utc_text(std::chrono::system_clock::time_point moment, UtcForm form);
std::string utc_text(int64_t seconds, UtcForm form = UtcForm::Seconds);
