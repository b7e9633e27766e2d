#include "service/cases/time.h"

#include <cstdio>
#include <ctime>

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string utc_text(std::chrono::system_clock::time_point moment, UtcForm form) {
    const int64_t millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    const std::time_t seconds =
        static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    switch (form) {
        case UtcForm::Date:
            std::snprintf(text, sizeof text, "%02d/%02d/%04d", parts.tm_mday, parts.tm_mon + 1,
                          parts.tm_year + 1900);
            break;
        case UtcForm::Seconds:
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                          parts.tm_sec);
            break;
        case UtcForm::Milliseconds:
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                          parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                          parts.tm_min, parts.tm_sec,
                          static_cast<int>(millis - static_cast<int64_t>(seconds) * 1000));
            break;
    }
    return text;
}

std::string utc_text(int64_t seconds, UtcForm form) {
    return utc_text(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), form);
}
