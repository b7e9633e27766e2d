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

std::optional<int64_t> parse_utc_text(std::string_view text) {
    // Digits at the given places, the separators between them, 'Z' at the end.
    if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
    const auto digits = [&text](size_t at, size_t count, int& out) {
        out = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    std::tm parts{};
    int year = 0, month = 0;
    if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, parts.tm_mday) || text[10] != 'T' || !digits(11, 2, parts.tm_hour) ||
        text[13] != ':' || !digits(14, 2, parts.tm_min) || text[16] != ':' ||
        !digits(17, 2, parts.tm_sec)) {
        return std::nullopt;
    }
    if (text.size() > 20) {
        int fraction = 0;
        if (text[19] != '.' || text.size() > 30 || !digits(20, text.size() - 21, fraction)) {
            return std::nullopt;
        }
    }
    if (month < 1 || month > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
        parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
        return std::nullopt;
    }
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    const std::time_t seconds = timegm(&parts);
    // A day the month does not have comes back as another date.
    if (utc_text(static_cast<int64_t>(seconds)).substr(0, 10) != text.substr(0, 10)) {
        return std::nullopt;
    }
    return static_cast<int64_t>(seconds);
}
}  // namespace cases
