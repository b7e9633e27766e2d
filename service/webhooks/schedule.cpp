/*
 * Works out when a delivery is tried again and what an answer's status means for it. The number of
 * failures so far picks an entry of the parsed schedule, and the next try falls at the later of
 * that wait, with its jitter, and the time the receiver asked for. A schedule entry above
 * kLongestWait is refused, while a longer Retry-After is cut down to it.
 */
#include "service/webhooks/schedule.h"
#include "service/http/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace webhooks {

namespace {

// Twelve digits always fit in 64 bits. from_chars stops at the first non-digit and takes a minus
// sign, hence the tests of `end` and of the value.
std::optional<int64_t> whole_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::vector<int64_t>> parse_schedule(std::string_view text) {
    std::vector<int64_t> out;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view entry = http::trim_blanks(text.substr(0, comma));
        if (entry.size() < 2) return std::nullopt;
        const char unit = entry.back();
        const int64_t scale = unit == 's'   ? 1
                              : unit == 'm' ? 60
                              : unit == 'h' ? 3600
                              : unit == 'd' ? 86400
                                            : 0;
        const auto count = whole_number(entry.substr(0, entry.size() - 1));
        // Dividing the limit avoids a product that could overflow, and the test for a zero scale
        // must precede it. "24h" passes (24 against 86400 / 3600 = 24); "2d" does not (2 against
        // 1).
        if (scale == 0 || !count || *count > kLongestWait / scale) return std::nullopt;
        out.push_back(*count * scale);
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

Verdict judge(const Answer& answer) {
    if (answer.status >= 200 && answer.status < 300) return Verdict::delivered;
    if (answer.status == 410) return Verdict::gone;
    return Verdict::failed;
}

std::optional<int64_t> asked_wait_until(const Answer& answer, int64_t now) {
    const std::string_view value = http::trim_blanks(answer.retry_after);
    if (value.empty()) return std::nullopt;
    int64_t until = 0;
    if (const auto seconds = whole_number(value)) {
        // Counted from the next whole second: `now` is the attempt's second, rounded down, so
        // that the wait is never shorter than asked.
        until = now + 1 + std::min(*seconds, kLongestWait);
    } else {
        // curl_getdate needs a NUL-terminated string, which a view does not promise.
        const std::string copy(value);
        const time_t date = curl_getdate(copy.c_str(), nullptr);
        if (date < 0) return std::nullopt;
        until = static_cast<int64_t>(date);
    }
    // A date already past becomes `now`, so it delays nothing.
    return std::clamp(until, now, now + kLongestWait);
}

std::optional<int64_t> next_try(const std::vector<int64_t>& schedule, int failures, int64_t now,
                                double jitter, std::optional<int64_t> asked) {
    if (failures < 0 || static_cast<size_t>(failures) >= schedule.size()) return std::nullopt;
    // With a jitter of 0.1 a wait of 60 seconds becomes 66.
    const double wait =
        static_cast<double>(schedule[failures]) * (1.0 + std::clamp(jitter, -0.1, 0.1));
    int64_t due = now + static_cast<int64_t>(std::llround(wait));
    if (asked) due = std::max(due, *asked);
    return due;
}

}  // namespace webhooks
