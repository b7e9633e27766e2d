// When a delivery is tried again: what an endpoint's answer means, the retry schedule and the
// receiver's own `Retry-After`. Plain functions, no I/O; times are Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webhooks {

// The longest wait any answer can ask for.
inline constexpr int64_t kLongestWait = 24 * 3600;

// A schedule, the wait before each try in turn (the first try's after the event, then each
// one's after the failure before it; a delivery fails for good when its last try fails): a
// comma-separated list of whole numbers each followed by a unit (s, m, h or d),
// each at most kLongestWait; nullopt when an entry is not one, or for an empty list.
std::optional<std::vector<int64_t>> parse_schedule(std::string_view text);

// What a receiver's answer makes of a delivery.
enum class Verdict {
    delivered,  // 2xx
    gone,       // 410: the endpoint is disabled at once
    failed,     // anything else, a time-out or a reset: retried on the schedule
};

struct Answer {
    long status = 0;          // 0 when no answer came (time-out, reset, refused)
    std::string retry_after;  // the header's value, empty when there was none
};

Verdict judge(const Answer& answer);

// The earliest time a receiver asked for with its answer: a `Retry-After` (seconds, counted
// from the second after `now`, or an HTTP date; at most kLongestWait after `now`) on any
// answer; nullopt when it names none or the header cannot be read.
std::optional<int64_t> asked_wait_until(const Answer& answer, int64_t now);

// When the next try of a delivery that has failed `failures` times is due (0: its first try):
// the schedule's wait for that try, stretched or shrunk by `jitter` (a fraction in
// [-0.1, 0.1]), and never before what the receiver asked for; nullopt when the schedule has
// run out. An answer's wait does not extend the schedule: a failure past its end fails.
std::optional<int64_t> next_try(const std::vector<int64_t>& schedule, int failures, int64_t now,
                                double jitter, std::optional<int64_t> asked);

}  // namespace webhooks
