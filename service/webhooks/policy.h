// What the sender does next: which waiting deliveries start now, and what an attempt's answer
// makes of its delivery and its endpoint. Plain functions over plain records, no I/O; the
// sender reads the records from the store and writes back what these return. Times are Unix
// seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/store/store.h"
#include "service/webhooks/schedule.h"

namespace webhooks {

struct SendLimits {
    size_t in_flight = 8;  // requests at once, every endpoint together
    size_t in_flight_per_endpoint = 2;
    int failing_after = 3;              // failures in a row that make an endpoint failing
    int64_t probe_interval_s = 900;     // how often a failing endpoint is tried
    int64_t disable_after_s = 432'000;  // no 2xx for this long disables an endpoint
    std::vector<int64_t> schedule;      // as parse_schedule reads --webhook-retry-schedule
};

// An endpoint as the sender sees it.
struct EndpointStatus {
    std::string id;
    int failures_in_a_row = 0;
    std::optional<int64_t> first_failure_at;  // of the failures in a row
    std::optional<int64_t> last_attempt_at;
    size_t in_flight = 0;
};

bool is_failing(const EndpointStatus& endpoint, const SendLimits& limits);
// A failing endpoint may be tried again: its last attempt is a probe interval old.
bool is_rested(const EndpointStatus& endpoint, int64_t now, const SendLimits& limits);

// A delivery that waits, as the sender sees it; `order` is its event's place in the order
// events were written (older first).
struct WaitingDelivery {
    int64_t id = 0;
    std::string endpoint_id;
    int64_t order = 0;
    int64_t due_at = 0;
    int failures = 0;
};

// Which of `waiting` (any order) start now, oldest event first: due ones, within the limits
// in flight (`in_flight` already running over every endpoint); of a failing endpoint only its
// oldest due delivery, once per probe interval and never beside another of its requests. Returns
// indices into `waiting`.
std::vector<size_t> pick(const std::vector<WaitingDelivery>& waiting,
                         const std::vector<EndpointStatus>& endpoints, size_t in_flight,
                         int64_t now, const SendLimits& limits);

enum class EndpointChange {
    none,
    recovered,  // its first 2xx after it was failing: every waiting delivery is due
    became_failing,
    disabled_gone,        // it answered 410
    disabled_no_success,  // no 2xx for disable_after_s
};

struct AttemptOutcome {
    store::DeliveryState state = store::DeliveryState::Waiting;
    std::optional<int64_t> next_try_at;  // when state is waiting
    int failures = 0;                    // of the delivery, after this attempt
    EndpointStatus endpoint;             // after this attempt
    EndpointChange change = EndpointChange::none;
};

// What the answer to one attempt of `delivery` (made at `now`) makes of it and of its
// endpoint; `jitter` is a fraction in [-0.1, 0.1] chosen by the caller.
AttemptOutcome after_attempt(const WaitingDelivery& delivery, const EndpointStatus& endpoint,
                             const Answer& answer, int64_t now, double jitter,
                             const SendLimits& limits);

}  // namespace webhooks
