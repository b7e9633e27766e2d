/*
 * Answers a customer's request in two stages. CustomerHandler::head() judges the headers and the
 * address's failure limit before a body is read, then queues the work through run_. On the store's
 * thread answer_customer() parses the body, looks up the case and builds the view or the report.
 * Its refused_code flag travels back to settle the reservation taken at the head, so only a
 * refused code counts as a failure.
 */
#include "service/customer/api.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "service/cases/codes.h"
#include "service/cases/credentials.h"
#include "service/cases/customer.h"
#include "service/cases/time.h"
#include "service/cases/views.h"
#include "service/http/replies.h"

namespace customer {

using nlohmann::json;

namespace {

// A scan id as the agent writes it: letters, digits and '-'.
bool plain_scan_id(const std::string& text) {
    // The id later goes into an audit detail and a quoted header value, so quotes, spaces and line
    // breaks must not pass.
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-')) {
            return false;
        }
    }
    return true;
}

}  // namespace

CustomerAnswer answer_customer(CustomerRoute route, store::Store& store,
                               const cases::AuditWriter& audit, const http::HttpRequest& request,
                               int64_t now, int64_t viewing_s) {
    // With exceptions off, bad JSON gives a discarded value that is not an object. text_member
    // then finds nothing, and the request ends in the 400 below.
    const json body = json::parse(request.body, nullptr, false);
    const auto text_member = [&body](const char* name) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        const auto member = body.find(name);
        if (member == body.end() || !member->is_string()) return std::nullopt;
        return member->get<std::string>();
    };
    const std::optional<std::string> code_text = text_member("code");
    const std::optional<cases::CustomerCode> code =
        code_text ? cases::parse_customer_code(*code_text) : std::nullopt;
    std::optional<std::string> scan_id;
    if (route == CustomerRoute::Report) scan_id = text_member("scan_id");
    // Malformed input is not a wrong guess: it gets a 400 with refused_code false and no audit
    // entry. A report request with the scan id "a/b" stops here, while a case request ignores any
    // scan_id.
    if (!code || (route == CustomerRoute::Report && (!scan_id || !plain_scan_id(*scan_id)))) {
        return {http::error(400, "bad_request"), false};
    }
    const std::string& address = request.head.client_address;

    cases::CustomerCase found;
    const cases::CustomerLookup looked_up =
        cases::look_up_customer_case(store, *code, now, viewing_s, found);
    if (looked_up == cases::CustomerLookup::Failed) return {http::error(503, "unavailable"), false};
    if (looked_up == cases::CustomerLookup::Refused) {
        // The case id is the one parsed from the code, so the refusal can be tied to a case
        // although none was opened.
        audit({now, "", address, cases::audit_kind::customer_code_refused, code->case_id, ""});
        CustomerAnswer refused{http::error(403, "code_not_accepted"), true};
        refused.response.case_id = code->case_id;
        return refused;
    }

    CustomerAnswer answered;
    if (route == CustomerRoute::Case) {
        audit({now, "", address, cases::audit_kind::customer_case_viewed, code->case_id, ""});
        answered.response = http::answer(200, customer_case_view(found));
    } else {
        std::string bytes;
        const store::StoreStatus read = store.report_bytes(code->case_id, *scan_id, bytes);
        if (read == store::StoreStatus::NotFound) {
            answered.response = http::error(404, "no_such_report");
        } else if (read != store::StoreStatus::Ok) {
            answered.response = http::error(503, "unavailable");
        } else {
            // Audited only once the bytes are in hand; a missing report or a failed read leaves no
            // download entry.
            audit({now, "", address, cases::audit_kind::customer_report_downloaded, code->case_id,
                   std::string(cases::audit_detail::scan) + ":" + *scan_id});
            answered.response.content_type = "application/json";
            answered.response.body = std::move(bytes);
            // plain_scan_id() has already limited the characters, so the id cannot end the quoted
            // name early: "ab-12" becomes "ab-12.json".
            answered.response.headers.emplace_back(
                "Content-Disposition", "attachment; filename=\"" + *scan_id + ".json\"");
        }
    }
    answered.response.case_id = code->case_id;
    return answered;
}

http::HeadDecision CustomerHandler::head(CustomerRoute route, const http::HttpHead& head) {
    // The declared length serves as the read limit below, so a request without one, or with a
    // transfer encoding, is turned away first.
    if (head.transfer_encoding || !head.content_length) {
        return http::answer_now(http::closing(http::error(411, "length_required")));
    }
    if (*head.content_length > kMaxCustomerBodyBytes) {
        return http::answer_now(http::closing(http::error(413, "body_too_large")));
    }
    const int64_t now = cases::unix_now();
    // Reserved before the body is read, so an address over its limit costs no parsing and no case
    // lookup.
    const http::FailureLimiter::Decision decision = limiter_.reserve(head.address_key, now);
    if (!decision.admitted) {
        // Only the refusal that first reaches the limit is audited, so repeated attempts do not
        // each queue a store task. The case id is empty because the body, which holds the code, is
        // unread. The event is captured by value, as the task may run after this method returns.
        if (decision.limit_first_reached) {
            const store::AuditEvent event{now,
                                          "",
                                          head.client_address,
                                          cases::audit_kind::customer_code_refused,
                                          "",
                                          std::string(cases::audit_detail::retry_after) + ":" +
                                              std::to_string(decision.retry_after)};
            run_([event](store::Store&, const cases::AuditWriter& audit) { audit(event); });
        }
        return http::answer_now(http::closing(http::retry_after(
            http::answer(429,
                         {{"error", "too_many_attempts"}, {"retry_after", decision.retry_after}}),
            decision.retry_after)));
    }
    // Held until the answer settles it; given back on every other path.
    auto held = std::make_shared<http::FailureReservation>(&limiter_, head.address_key);
    return http::read_body(*head.content_length, [this, route, held](http::HttpRequest request,
                                                                     http::Respond respond) {
        auto waiting = std::make_shared<http::Respond>(std::move(respond));
        auto shared_request = std::make_shared<http::HttpRequest>(std::move(request));
        // The task may outlive this callback, so it shares ownership of the request, the
        // reservation and the responder. The responder is also needed below if the task is not
        // taken.
        const bool queued = run_([this, route, held, waiting, shared_request](
                                     store::Store& store, const cases::AuditWriter& audit) {
            CustomerAnswer answer = answer_customer(route, store, audit, *shared_request,
                                                    cases::unix_now(), viewing_s_);
            // Settled before the answer goes out, so a client that reacts to it at once meets an
            // updated count.
            held->settle(answer.refused_code);
            (*waiting)(std::move(answer.response));
        });
        if (!queued) {
            // No code was judged, so a busy service does not count against the address.
            held->settle(false);
            (*waiting)(http::closing(http::retry_after(http::error(503, "busy"), 5)));
        }
    });
}

}  // namespace customer
