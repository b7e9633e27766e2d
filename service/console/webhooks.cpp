// The console's webhook endpoints (administrators only): the list with each endpoint's state,
// a new endpoint (its secret shown once), a rotation, a test, enabling one the sender
// disabled, removal, and its waiting and failed deliveries, one retried or a time range
// replayed.
#include <nlohmann/json.hpp>

#include "service/cases/time.h"
#include "service/cases/views.h"
#include "service/console/handlers.h"
#include "service/console/replies.h"
#include "service/webhooks/endpoints.h"
#include "service/webhooks/policy.h"

namespace console {

using cases::time_view;
using http::answer;
using http::error;
using http::HttpResponse;
using http::no_content;
using store::ClaimedDelivery;
using store::DeliveryRecord;
using store::DeliveryState;
using store::EndpointRecord;
using store::StoreStatus;

using nlohmann::json;

namespace {

// How many deliveries of one state the page shows.
constexpr int64_t kDeliveriesShown = 50;

// Needs call.who to be set, which holds because the router gives every webhook route Admin access
// and so calls these handlers only with a session.
cases::Actor actor(const ConsoleCall& call) {
    return cases::Actor{call.who->account, call.request.head.client_address};
}

// Splits the stored event list. For "a,b" the first comma is at 1, giving "a"; the next search
// finds none, so the end, 3, is used and gives "b". Empty text gives an empty array, and a
// trailing comma adds no empty item.
json list_of(const std::string& comma_separated) {
    json out = json::array();
    size_t at = 0;
    while (at < comma_separated.size()) {
        const size_t comma = std::min(comma_separated.find(',', at), comma_separated.size());
        out.push_back(comma_separated.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// The state is derived at each read, from disabled_at and the count of failures in a row. Disabled
// wins over failing: with failing_after 5, an endpoint at 4 failures is working and at 5 failing,
// but once disabled_at is set it is disabled whatever the count. failing_since is null unless the
// state is failing, so an old first failure does not show on a working endpoint. The address is
// given in its masked form only.
json endpoint_view(const EndpointRecord& e, int failing_after) {
    const bool failing = !e.disabled_at && e.failures_in_a_row >= failing_after;
    return {{"id", e.id},
            {"url", e.url_masked},
            {"events", list_of(e.events)},
            {"format", e.format},
            {"language", e.language},
            {"state", e.disabled_at ? "disabled"
                      : failing     ? "failing"
                                    : "working"},
            {"failing_since", failing ? time_view(e.first_failure_at) : json()},
            {"disabled_at", time_view(e.disabled_at)},
            {"disabled_reason", e.disabled_at ? json(e.disabled_reason) : json()},
            {"created_at", time_view(e.created_at)},
            {"last_success_at", time_view(e.last_success_at)},
            {"waiting", e.waiting},
            {"oldest_waiting_at", time_view(e.oldest_waiting_at)},
            {"dropped", e.dropped}};
}

// due_at is given for a waiting delivery only; in another state the stored time no longer
// announces an attempt, so the page gets null. The case and the last status are null when the
// record has none.
json delivery_view(const ClaimedDelivery& c) {
    const DeliveryRecord& d = c.delivery;
    return {{"id", d.id},
            {"event", c.event.id},
            {"type", c.event.type},
            {"case", c.event.case_id ? json(*c.event.case_id) : json()},
            {"event_at", time_view(c.event.created_at)},
            {"failures", d.failures},
            {"due_at", d.state == DeliveryState::Waiting ? time_view(d.due_at) : json()},
            {"last_attempt_at", time_view(d.last_attempt_at)},
            {"last_status", d.last_status ? json(*d.last_status) : json()},
            {"last_answer", d.last_answer},
            {"last_error", d.last_error}};
}

// The answer to a use case's outcome that is not Ok.
HttpResponse refused(const webhooks::Outcome& outcome, const char* not_found) {
    // The codes of refused input (webhook_url_*, webhook_unknown_*, replay_range_backwards).
    if (outcome.invalid) return error(400, outcome.code);
    // The caller names the 404's code, because the same status means a missing endpoint for most
    // handlers and a missing delivery for a retry. Whatever is neither refused input nor not found
    // is answered as a database failure.
    if (outcome.status == StoreStatus::NotFound) return error(404, not_found);
    return error(503, "database_unavailable");
}

}  // namespace

ConsoleResult list_webhooks(ConsoleContext& console, const ConsoleCall&) {
    std::vector<EndpointRecord> endpoints;
    if (console.store.list_endpoints(endpoints) != StoreStatus::Ok) {
        return error(503, "database_unavailable");
    }
    json list = json::array();
    for (const EndpointRecord& e : endpoints) {
        list.push_back(endpoint_view(e, console.settings.webhooks.failing_after));
    }
    // The types come from the same module that takes new endpoints, so the page can offer its
    // choices without a list of its own.
    json types = json::array();
    for (const std::string& type : webhooks::event_types()) types.push_back(type);
    // Only whether a key is configured is told, not the key. Without one, adding and rotating
    // answer 409, and the page can know that beforehand.
    return answer(200, {{"endpoints", list},
                        {"event_types", types},
                        {"key", console.settings.webhooks.key.has_value()}});
}

// Checks go from the outside in: the key, the body, the type and size of each field, and last the
// use case, which judges what the fields say. The key must be tested first because it is
// dereferenced in the call below.
ConsoleResult add_webhook(ConsoleContext& console, const ConsoleCall& call) {
    if (!console.settings.webhooks.key) return error(409, "webhook_key_missing");
    HttpResponse refusal;
    const std::optional<json> body = object_body(call.request, refusal);
    if (!body) return refusal;
    webhooks::NewEndpoint request;
    // Copies one optional text member. Absent or null returns true and leaves out as it was, so
    // the default of NewEndpoint stands; false means a value that is not a string or is longer
    // than 4096 bytes. The size is tested on a reference, before anything is copied.
    const auto text = [&body](const char* name, std::string& out) {
        const auto member = body->find(name);
        if (member == body->end() || member->is_null()) return true;
        if (!member->is_string() || member->get_ref<const std::string&>().size() > 4096) {
            return false;
        }
        out = member->get<std::string>();
        return true;
    };
    if (!text("url", request.url) || !text("format", request.format) ||
        !text("language", request.language)) {
        return error(400, "webhook_fields_must_be_text");
    }
    // Absent or null events leave request.events untouched, as with the text fields. A list may
    // hold up to 32 entries; 33 are refused before any is read.
    if (const auto events = body->find("events"); events != body->end() && !events->is_null()) {
        if (!events->is_array() || events->size() > 32)
            return error(400, "webhook_events_must_be_a_list");
        for (const json& type : *events) {
            if (!type.is_string()) return error(400, "webhook_events_must_be_a_list");
            // Joins the types in the comma-separated form that list_of splits again: two entries
            // "a" and "b" become "a,b".
            if (!request.events.empty()) request.events += ',';
            request.events += type.get<std::string>();
        }
        // An empty list is refused rather than taken as absent: the loop would add nothing, and
        // the use case could not tell the two apart.
        if (events->empty()) return error(400, "webhook_events_must_be_a_list");
    }
    webhooks::MadeEndpoint made;
    const webhooks::Outcome outcome = webhooks::add_endpoint(
        console.store, console.audit, actor(call), *console.settings.webhooks.key,
        console.settings.webhooks.rules, request, call.now, made);
    if (outcome.status != StoreStatus::Ok) return refused(outcome, "no_such_webhook");
    // The secret is in this answer alone: it is stored sealed and never shown again.
    return answer(201, {{"id", made.id}, {"secret", made.secret}, {"url", made.masked_url}});
}

// An id of the right shape that the store does not hold gives 404; success has nothing to show and
// answers 204.
ConsoleResult remove_webhook(ConsoleContext& console, const ConsoleCall& call) {
    const webhooks::Outcome outcome = webhooks::remove_endpoint(
        console.store, console.audit, actor(call), call.param("endpoint"), call.now);
    if (outcome.status != StoreStatus::Ok) return refused(outcome, "no_such_webhook");
    return no_content();
}

ConsoleResult rotate_webhook(ConsoleContext& console, const ConsoleCall& call) {
    // Tested before the key is dereferenced below, as when adding. A removal, a test or enabling
    // an endpoint takes no key and works without one.
    if (!console.settings.webhooks.key) return error(409, "webhook_key_missing");
    std::string secret;
    const webhooks::Outcome outcome = webhooks::rotate_endpoint(
        console.store, console.audit, actor(call), *console.settings.webhooks.key,
        console.settings.webhooks.rules, call.param("endpoint"), call.now, secret);
    if (outcome.status != StoreStatus::Ok) return refused(outcome, "no_such_webhook");
    // The new secret goes out together with the end of the overlap, counted from this call in
    // seconds: now 1000 with an overlap of 3600 gives 4600. The same rules object goes to the use
    // case, so the time shown and the rotation rest on one setting.
    return answer(200,
                  {{"secret", secret},
                   {"previous_until",
                    time_view(call.now + console.settings.webhooks.rules.rotation_overlap_s)}});
}

ConsoleResult test_webhook(ConsoleContext& console, const ConsoleCall& call) {
    int64_t delivery = 0;
    // This use case is given milliseconds where the others here get call.now in seconds: 1700 is
    // passed as 1700000. Keep the factor if the call is changed.
    const webhooks::Outcome outcome =
        webhooks::test_endpoint(console.store, console.audit, actor(call), call.param("endpoint"),
                                call.now * 1000, delivery);
    if (outcome.status != StoreStatus::Ok) return refused(outcome, "no_such_webhook");
    // 202 rather than 200: the answer carries the delivery's number and says nothing of how the
    // endpoint replied.
    return answer(202, {{"delivery", delivery}});
}

ConsoleResult enable_webhook(ConsoleContext& console, const ConsoleCall& call) {
    const webhooks::Outcome outcome = webhooks::enable_endpoint(
        console.store, console.audit, actor(call), call.param("endpoint"), call.now);
    if (outcome.status != StoreStatus::Ok) return refused(outcome, "no_such_webhook");
    return no_content();
}

// Lists one state at a time, failed unless the query asks for waiting. A bare "state=" is present
// but empty, so it is refused and does not fall back to the default.
ConsoleResult webhook_deliveries(ConsoleContext& console, const ConsoleCall& call) {
    const std::string state = query_value(call.request, "state").value_or("failed");
    if (state != "failed" && state != "waiting") return error(400, "state_is_failed_or_waiting");
    EndpointRecord endpoint;
    // The endpoint is looked up first so that an unknown id gives 404 instead of an empty list.
    // Any other failure skips the listing and keeps its status, so both store calls share the one
    // 503 below.
    StoreStatus status = console.store.find_endpoint(call.param("endpoint"), endpoint);
    if (status == StoreStatus::NotFound) return error(404, "no_such_webhook");
    std::vector<ClaimedDelivery> deliveries;
    if (status == StoreStatus::Ok) {
        status = console.store.list_deliveries(
            endpoint.id, state == "failed" ? DeliveryState::Failed : DeliveryState::Waiting,
            kDeliveriesShown, deliveries);
    }
    if (status != StoreStatus::Ok) return error(503, "database_unavailable");
    json list = json::array();
    for (const ClaimedDelivery& c : deliveries) list.push_back(delivery_view(c));
    return answer(200, {{"deliveries", list}});
}

ConsoleResult retry_webhook_delivery(ConsoleContext& console, const ConsoleCall& call) {
    // The router has let through only 1 to 18 digits without a leading zero, so the number is at
    // least 1 and at most 999999999999999999, which fits in 64 bits. atoll reports no errors, so
    // this conversion relies on that check.
    const int64_t delivery = std::atoll(call.param("delivery").c_str());
    // The endpoint's id goes along with the delivery's number, so the use case has both parts of
    // the path to match.
    const webhooks::Outcome outcome = webhooks::retry_delivery(
        console.store, console.audit, actor(call), call.param("endpoint"), delivery, call.now);
    if (outcome.status != StoreStatus::Ok) return refused(outcome, "no_such_delivery");
    return no_content();
}

ConsoleResult replay_webhook(ConsoleContext& console, const ConsoleCall& call) {
    HttpResponse refusal;
    const std::optional<json> body = object_body(call.request, refusal);
    if (!body) return refusal;
    // Reads one end of the range as UTC text. A missing member and one that is not a string both
    // give nullopt, the same result as for text with no time in it, so the caller needs a single
    // test.
    const auto moment = [&body](const char* name) -> std::optional<int64_t> {
        const auto member = body->find(name);
        if (member == body->end() || !member->is_string()) return std::nullopt;
        return cases::parse_utc_text(member->get_ref<const std::string&>());
    };
    const std::optional<int64_t> from = moment("from");
    const std::optional<int64_t> to = moment("to");
    // Both ends are required; there is no open range, and one code covers a missing end and an
    // unreadable one. The order of the two is not compared here but left to the use case, whose
    // refusal comes back through refused as a 400.
    if (!from || !to) return error(400, "replay_needs_from_and_to");
    int64_t replayed = 0;
    const webhooks::Outcome outcome =
        webhooks::replay_deliveries(console.store, console.audit, actor(call),
                                    call.param("endpoint"), *from, *to, call.now, replayed);
    if (outcome.status != StoreStatus::Ok) return refused(outcome, "no_such_webhook");
    // The count is the one the use case filled in, and it is sent only after an Ok outcome.
    return answer(200, {{"replayed", replayed}});
}

}  // namespace console
