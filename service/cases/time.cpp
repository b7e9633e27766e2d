#include "service/cases/time.h"

#include <cstdio>
#include <ctime>

namespace cases {

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

UtcDate utc_date(std::chrono::system_clock::time_point moment) {
    const int64_t millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    // Whole seconds rounded down, so that a moment before the epoch keeps a positive remainder.
    const int64_t whole = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
    const std::time_t seconds = static_cast<std::time_t>(whole);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return {parts.tm_year + 1900,
            parts.tm_mon + 1,
            parts.tm_mday,
            parts.tm_hour,
            parts.tm_min,
            parts.tm_sec,
            static_cast<int>(millis - whole * 1000)};
}

UtcDate utc_date(int64_t seconds) {
    return utc_date(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

std::string utc_text(std::chrono::system_clock::time_point moment, UtcForm form) {
    const UtcDate d = utc_date(moment);
    char text[64];
    if (form == UtcForm::Milliseconds) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", d.year, d.month,
                      d.day, d.hour, d.minute, d.second, d.millisecond);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", d.year, d.month, d.day,
                      d.hour, d.minute, d.second);
    }
    return text;
}

std::string utc_text(int64_t seconds, UtcForm form) {
    return utc_text(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), form);
}

}  // namespace cases
