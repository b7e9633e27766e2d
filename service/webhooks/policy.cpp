/*
 * Decides which deliveries start and what each answer changes, working on copies of the caller's
 * records. A choice made by pick raises its copy of the endpoint's requests in flight, so later
 * choices in the same call see it. The answer, once judged, yields the delivery's next state and
 * the endpoint's new counters, and those counters decide in the next round whether the endpoint is
 * failing and rested. Nothing is remembered between calls, so the caller has to carry the returned
 * status forward.
 */
#include "service/webhooks/policy.h"

#include <algorithm>
#include <map>

namespace webhooks {

using store::DeliveryState;

bool is_failing(const EndpointStatus& endpoint, const SendLimits& limits) {
    return endpoint.failures_in_a_row >= limits.failing_after;
}

// An endpoint that has never been tried counts as rested.
bool is_rested(const EndpointStatus& endpoint, int64_t now, const SendLimits& limits) {
    return !endpoint.last_attempt_at || now - *endpoint.last_attempt_at >= limits.probe_interval_s;
}

std::vector<size_t> pick(const std::vector<WaitingDelivery>& waiting,
                         const std::vector<EndpointStatus>& endpoints, size_t in_flight,
                         int64_t now, const SendLimits& limits) {
    std::map<std::string, EndpointStatus> status;
    for (const EndpointStatus& endpoint : endpoints) status.emplace(endpoint.id, endpoint);

    std::vector<size_t> order(waiting.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The id settles ties between deliveries of one event, so the same input always gives the same
    // choice.
    std::sort(order.begin(), order.end(), [&waiting](size_t a, size_t b) {
        return waiting[a].order != waiting[b].order ? waiting[a].order < waiting[b].order
                                                    : waiting[a].id < waiting[b].id;
    });

    std::vector<size_t> out;
    std::map<std::string, bool> probed;  // a failing endpoint's oldest due delivery was seen
    for (size_t index : order) {
        if (in_flight + out.size() >= limits.in_flight) break;
        const WaitingDelivery& delivery = waiting[index];
        const auto found = status.find(delivery.endpoint_id);
        if (found == status.end()) continue;  // disabled, removed or unknown: held
        EndpointStatus& endpoint = found->second;
        if (delivery.due_at > now) continue;
        if (is_failing(endpoint, limits)) {
            // The mark is set before the checks below, so when the oldest due delivery is held
            // back, younger ones do not go in its place. A delivery not yet due was skipped
            // earlier and does not use up the turn.
            if (probed[endpoint.id]) continue;
            probed[endpoint.id] = true;
            if (endpoint.in_flight > 0 || !is_rested(endpoint, now, limits)) continue;
        } else if (endpoint.in_flight >= limits.in_flight_per_endpoint) {
            continue;
        }
        ++endpoint.in_flight;
        out.push_back(index);
    }
    return out;
}

AttemptOutcome after_attempt(const WaitingDelivery& delivery, const EndpointStatus& endpoint,
                             const Answer& answer, int64_t now, double jitter,
                             const SendLimits& limits) {
    AttemptOutcome out;
    out.endpoint = endpoint;
    out.endpoint.last_attempt_at = now;
    out.failures = delivery.failures;
    switch (judge(answer)) {
        case Verdict::delivered:
            out.state = DeliveryState::Delivered;
            // Judged on the status before this attempt; the copy's run of failures is cleared just
            // after.
            if (is_failing(endpoint, limits)) out.change = EndpointChange::recovered;
            out.endpoint.failures_in_a_row = 0;
            out.endpoint.first_failure_at.reset();
            return out;
        case Verdict::gone:
            // The delivery waits: it goes again if an administrator enables the endpoint.
            out.state = DeliveryState::Waiting;
            out.next_try_at = now;
            out.change = EndpointChange::disabled_gone;
            return out;
        case Verdict::failed:
            break;
    }
    out.failures = delivery.failures + 1;
    ++out.endpoint.failures_in_a_row;
    if (!out.endpoint.first_failure_at) out.endpoint.first_failure_at = now;
    // Equality, not "at least", reports the change once: with a limit of 3 the third failure gives
    // it and the fourth does not.
    if (out.endpoint.failures_in_a_row == limits.failing_after) {
        out.change = EndpointChange::became_failing;
    }
    // Comes second so that disabling wins when both changes fall on one attempt.
    if (now - *out.endpoint.first_failure_at >= limits.disable_after_s) {
        out.change = EndpointChange::disabled_no_success;
    }
    // The count already includes this failure, so a first failure takes the schedule's second
    // entry.
    out.next_try_at =
        next_try(limits.schedule, out.failures, now, jitter, asked_wait_until(answer, now));
    out.state = out.next_try_at ? DeliveryState::Waiting : DeliveryState::Failed;
    return out;
}

}  // namespace webhooks
