/*
 * Carries out the administration of webhook endpoints, from adding one to replaying its
 * deliveries. Each operation makes its change through the Store and writes an audit event only
 * after the store has answered Ok, so a refused or failed change leaves no audit entry from here.
 * Results come back as an Outcome, in which `invalid` separates refused input from a store
 * failure. URLs and secrets are sealed before they are stored; a new plain secret goes back only
 * to the caller.
 */
#include "service/webhooks/endpoints.h"

#include <sodium.h>

#include <algorithm>

#include "service/cases/codes.h"
#include "service/cases/time.h"
#include "service/webhooks/signature.h"
#include "service/webhooks/transfer.h"
#include "service/http/text.h"

namespace webhooks {

using cases::Actor;
using cases::AuditWriter;
using store::EndpointRecord;
using store::Store;
using store::StoreStatus;

namespace {

// 8 random bytes become 16 hex digits, high half first: 0xa5 gives "a5". With the prefix the id is
// 20 characters long.
std::string new_endpoint_id() {
    unsigned char bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "whe_";
    for (unsigned char byte : bytes) {
        id += kHex[byte >> 4];
        id += kHex[byte & 15];
    }
    return id;
}

Outcome invalid(const char* code, std::string why) {
    return {StoreStatus::Failed, true, std::move(why), code};
}

// To be called right after the failed store call, since last_error is read here. For a status
// other than Failed, such as NotFound, the error text is not filled.
Outcome of(Store& store, StoreStatus status) {
    Outcome out;
    out.status = status;
    if (status == StoreStatus::Failed) out.error = store.last_error();
    return out;
}

void write_audit(const AuditWriter& audit, const Actor& actor, int64_t now, const char* kind,
                 const std::string& endpoint_id) {
    audit(store::AuditEvent{now, actor.account, actor.address, kind, "",
                            std::string(cases::audit_detail::endpoint) + ":" + endpoint_id});
}

}  // namespace

// The order matters: event_list marks types by their position here and writes its result in this
// order.
const std::vector<std::string>& event_types() {
    static const std::vector<std::string> types = {
        "report.received", "submission.refused", "case.created",     "case.closed",
        "case.deleted",    "result.published",   "result.withdrawn",
    };
    return types;
}

// "case.closed, case.created,case.closed" becomes "case.created,case.closed": blanks dropped,
// duplicates merged, order fixed. An empty text gives all types by name, so a list stored earlier
// does not grow when a type is added here.
std::optional<std::string> event_list(std::string_view text, std::string& unknown) {
    std::vector<bool> wanted(event_types().size(), false);
    bool any = false;
    // Stops when only blanks are left, so a trailing comma is accepted; an empty name between two
    // commas is refused as unknown.
    while (!http::trim_blanks(text).empty()) {
        const size_t comma = text.find(',');
        const std::string_view name = http::trim_blanks(text.substr(0, comma));
        const auto& types = event_types();
        const auto found = std::find(types.begin(), types.end(), name);
        if (found == types.end()) {
            unknown = std::string(name);
            return std::nullopt;
        }
        wanted[found - types.begin()] = true;
        any = true;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    std::string out;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (!wanted[i] && any) continue;
        if (!out.empty()) out += ',';
        out += event_types()[i];
    }
    return out;
}

Outcome add_endpoint(Store& store, const AuditWriter& audit, const Actor& actor,
                     const SecretKey& key, const EndpointRules& rules, const NewEndpoint& request,
                     int64_t now, MadeEndpoint& out) {
    // All checks come before a secret is made or anything is stored. Format and language are
    // tested here too, so the rule does not depend on the command line's own checks.
    const UrlCheck check = check_url(request.url, rules.allowed);
    if (!check.ok) return invalid(check.code, "the URL is refused: " + check.error);
    std::string unknown;
    const auto events = event_list(request.events, unknown);
    if (!events) return invalid("webhook_unknown_event", "no such event type: " + unknown);
    if (request.format != "standard" && request.format != "slack" && request.format != "ntfy") {
        return invalid("webhook_unknown_format", "the format is standard, slack or ntfy");
    }
    if (request.language != "es" && request.language != "en") {
        return invalid("webhook_unknown_language", "the language is es or en");
    }
    EndpointRecord record;
    record.id = new_endpoint_id();
    std::string secret = new_secret();
    // The id goes into both seals, so it has to be made before them and stay the same.
    record.url_sealed = seal(key, request.url, record.id);
    record.url_masked = check.masked;
    record.secret_sealed = seal(key, secret, record.id);
    record.events = *events;
    record.format = request.format;
    record.language = request.language;
    record.created_at = now;
    const StoreStatus status = store.add_endpoint(record);
    if (status != StoreStatus::Ok) {
        // The plain secret is of no use once the store has refused the record, so it is wiped; on
        // success it is moved to the caller.
        sodium_memzero(secret.data(), secret.size());
        return of(store, status);
    }
    write_audit(audit, actor, now, cases::audit_kind::webhook_added, record.id);
    out = {record.id, std::move(secret), record.url_masked};
    return {};
}

Outcome rotate_endpoint(Store& store, const AuditWriter& audit, const Actor& actor,
                        const SecretKey& key, const EndpointRules& rules, const std::string& id,
                        int64_t now, std::string& secret_out) {
    std::string secret = new_secret();
    // The secret is made and sealed before it is known whether the endpoint exists; an unknown id
    // shows only in the status. The overlap ends at now + rotation_overlap_s, for example 1'000 +
    // 86'400 = 87'400.
    const StoreStatus status =
        store.rotate_endpoint_secret(id, seal(key, secret, id), now + rules.rotation_overlap_s);
    if (status != StoreStatus::Ok) {
        sodium_memzero(secret.data(), secret.size());
        return of(store, status);
    }
    write_audit(audit, actor, now, cases::audit_kind::webhook_rotated, id);
    secret_out = std::move(secret);
    return {};
}

Outcome remove_endpoint(Store& store, const AuditWriter& audit, const Actor& actor,
                        const std::string& id, int64_t now) {
    EndpointRecord record;
    StoreStatus status = store.find_endpoint(id, record);
    // Runs only when the lookup found the endpoint; otherwise the status of the lookup is what the
    // caller gets.
    if (status == StoreStatus::Ok) status = store.remove_endpoint(id);
    if (status != StoreStatus::Ok) return of(store, status);
    write_audit(audit, actor, now, cases::audit_kind::webhook_removed, id);
    return {};
}

Outcome enable_endpoint(Store& store, const AuditWriter& audit, const Actor& actor,
                        const std::string& id, int64_t now) {
    const StoreStatus status = store.set_endpoint_disabled(id, "", now);
    if (status != StoreStatus::Ok) return of(store, status);
    write_audit(audit, actor, now, cases::audit_kind::webhook_enabled, id);
    return {};
}

Outcome test_endpoint(Store& store, const AuditWriter& audit, const Actor& actor,
                      const std::string& id, int64_t now_ms, int64_t& delivery_id) {
    store::EventRecord event;
    // Only stores the event and its delivery; delivery_id lets the caller follow the outcome, as
    // webhook_test does.
    const StoreStatus status = store.insert_test_event(id, "{}", now_ms, event, delivery_id);
    if (status != StoreStatus::Ok) return of(store, status);
    // The audit takes whole seconds: 1'999 ms becomes 1.
    write_audit(audit, actor, now_ms / 1000, cases::audit_kind::webhook_tested, id);
    return {};
}

Outcome retry_delivery(Store& store, const AuditWriter& audit, const Actor& actor,
                       const std::string& endpoint_id, int64_t delivery_id, int64_t now) {
    store::DeliveryRecord delivery;
    StoreStatus status = store.find_delivery(delivery_id, delivery);
    // A delivery of another endpoint is answered as if it did not exist, and before the retry, so
    // an id given under the wrong endpoint changes nothing.
    if (status == StoreStatus::Ok && delivery.endpoint_id != endpoint_id) {
        status = StoreStatus::NotFound;
    }
    if (status == StoreStatus::Ok) status = store.retry_delivery(delivery_id, now);
    if (status != StoreStatus::Ok) return of(store, status);
    write_audit(audit, actor, now, cases::audit_kind::webhook_retried, endpoint_id);
    return {};
}

Outcome replay_deliveries(Store& store, const AuditWriter& audit, const Actor& actor,
                          const std::string& endpoint_id, int64_t from, int64_t to, int64_t now,
                          int64_t& replayed) {
    // Equal bounds pass. `replayed` is handed to the store only once the endpoint is found, and
    // otherwise keeps the caller's value.
    if (from > to) return invalid("replay_range_backwards", "the range ends before it begins");
    EndpointRecord record;
    StoreStatus status = store.find_endpoint(endpoint_id, record);
    if (status == StoreStatus::Ok) {
        status = store.replay_deliveries(endpoint_id, from, to, now, replayed);
    }
    if (status != StoreStatus::Ok) return of(store, status);
    write_audit(audit, actor, now, cases::audit_kind::webhook_replayed, endpoint_id);
    return {};
}

std::string state_text(const EndpointRecord& endpoint, int failing_after) {
    // Tested first, so a disabled endpoint is reported as such whatever its failures.
    if (endpoint.disabled_at) return "disabled: " + endpoint.disabled_reason;
    // The threshold is inclusive: with failing_after 5, four failures in a row still read as
    // working, five as failing. The time is tested too because it is dereferenced.
    if (endpoint.failures_in_a_row >= failing_after && endpoint.first_failure_at) {
        return "failing since " + cases::utc_text(*endpoint.first_failure_at);
    }
    return "working";
}

}  // namespace webhooks
