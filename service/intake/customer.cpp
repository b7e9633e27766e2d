#include "service/intake/customer.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "service/cases/codes.h"
#include "service/cases/credentials.h"
#include "service/cases/customer.h"
#include "service/cases/time.h"

using nlohmann::json;

namespace {

HttpResponse json_response(unsigned status, const json& body) {
    HttpResponse response;
    response.status = status;
    response.content_type = "application/json";
    response.body = body.dump();
    return response;
}

HttpResponse refusal(unsigned status, const char* code) {
    return json_response(status, {{"error", code}});
}

json seconds_or_null(const std::optional<int64_t>& seconds) {
    return seconds ? json(*seconds) : json(nullptr);
}

// A scan id as the agent writes it: letters, digits and '-'.
bool plain_scan_id(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-')) {
            return false;
        }
    }
    return true;
}

std::string case_state(const CustomerCase& c) {
    if (c.ended_at) return "closed";
    if (c.result.published) return "result";
    return c.reports.empty() ? "waiting" : "received";
}

json case_body(const CustomerCase& c) {
    json reports = json::array();
    for (const ReportSummary& r : c.reports) {
        reports.push_back({{"scan_id", r.scan_id},
                           {"received_at", r.received_at},
                           {"scan_time", r.scan_time},
                           {"machine", r.machine},
                           {"os", r.os},
                           {"edition", r.edition ? json(*r.edition) : json(nullptr)},
                           {"scan_status", r.scan_status},
                           {"size", r.size},
                           {"sha256", to_hex(r.scan_sha256)}});
    }
    json result = nullptr;
    if (c.result.published) {
        result = {{"text", *c.result.published},
                  {"published_at", c.result.published_at.value_or(0)}};
    }
    return {{"case_id", c.record.id},
            {"state", case_state(c)},
            {"accepts_reports", !c.ended_at},
            {"created_at", c.record.created_at},
            {"expires_at", seconds_or_null(c.record.expires_at)},
            {"closed_at", seconds_or_null(c.record.closed_at)},
            {"viewable_until", seconds_or_null(c.viewable_until)},
            {"reports", reports},
            {"result", result}};
}

}  // namespace

CustomerAnswer answer_customer(CustomerRoute route, Store& store, const AuditWriter& audit,
                               const HttpRequest& request, int64_t now, int64_t viewing_s) {
    const json body = json::parse(request.body, nullptr, false);
    const auto text_member = [&body](const char* name) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        const auto member = body.find(name);
        if (member == body.end() || !member->is_string()) return std::nullopt;
        return member->get<std::string>();
    };
    const std::optional<std::string> code_text = text_member("code");
    const std::optional<CustomerCode> code =
        code_text ? parse_customer_code(*code_text) : std::nullopt;
    std::optional<std::string> scan_id;
    if (route == CustomerRoute::Report) scan_id = text_member("scan_id");
    if (!code || (route == CustomerRoute::Report && (!scan_id || !plain_scan_id(*scan_id)))) {
        return {refusal(400, "bad_request"), false};
    }
    const std::string& address = request.head.client_address;

    CustomerCase found;
    const CustomerLookup looked_up = look_up_customer_case(store, *code, now, viewing_s, found);
    if (looked_up == CustomerLookup::Failed) return {refusal(503, "unavailable"), false};
    if (looked_up == CustomerLookup::Refused) {
        audit({now, "", address, audit_kind::customer_code_refused, code->case_id, ""});
        CustomerAnswer refused{refusal(403, "code_not_accepted"), true};
        refused.response.case_id = code->case_id;
        return refused;
    }

    CustomerAnswer answered;
    if (route == CustomerRoute::Case) {
        audit({now, "", address, audit_kind::customer_case_viewed, code->case_id, ""});
        answered.response = json_response(200, case_body(found));
    } else {
        std::string bytes;
        const StoreStatus read = store.report_bytes(code->case_id, *scan_id, bytes);
        if (read == StoreStatus::NotFound) {
            answered.response = refusal(404, "no_such_report");
        } else if (read != StoreStatus::Ok) {
            answered.response = refusal(503, "unavailable");
        } else {
            audit({now, "", address, audit_kind::customer_report_downloaded, code->case_id,
                   std::string(audit_detail::scan) + ":" + *scan_id});
            answered.response.content_type = "application/json";
            answered.response.body = std::move(bytes);
            answered.response.headers.emplace_back(
                "Content-Disposition", "attachment; filename=\"" + *scan_id + ".json\"");
        }
    }
    answered.response.case_id = code->case_id;
    return answered;
}

HeadDecision CustomerHandler::head(CustomerRoute route, const HttpHead& head) {
    if (head.transfer_encoding || !head.content_length) {
        HttpResponse refused = refusal(411, "length_required");
        refused.keep_alive = false;
        return answer_now(std::move(refused));
    }
    if (*head.content_length > kMaxCustomerBodyBytes) {
        HttpResponse refused = refusal(413, "body_too_large");
        refused.keep_alive = false;
        return answer_now(std::move(refused));
    }
    const int64_t now = unix_now();
    const FailureLimiter::Decision decision = limiter_.reserve(head.address_key, now);
    if (!decision.admitted) {
        if (decision.limit_first_reached) {
            const AuditEvent event{now,
                                   "",
                                   head.client_address,
                                   audit_kind::customer_code_refused,
                                   "",
                                   std::string(audit_detail::retry_after) + ":" +
                                       std::to_string(decision.retry_after)};
            run_([event](Store&, const AuditWriter& audit) { audit(event); });
        }
        HttpResponse refused = json_response(
            429, {{"error", "too_many_attempts"}, {"retry_after", decision.retry_after}});
        refused.headers.emplace_back("Retry-After", std::to_string(decision.retry_after));
        refused.keep_alive = false;
        return answer_now(std::move(refused));
    }
    // Held until the answer settles it; given back on every other path.
    auto held = std::make_shared<FailureReservation>(&limiter_, head.address_key);
    return read_body(
        *head.content_length, [this, route, held](HttpRequest request, Respond respond) {
            auto waiting = std::make_shared<Respond>(std::move(respond));
            auto shared_request = std::make_shared<HttpRequest>(std::move(request));
            const bool queued = run_([this, route, held, waiting, shared_request](
                                         Store& store, const AuditWriter& audit) {
                CustomerAnswer answer =
                    answer_customer(route, store, audit, *shared_request, unix_now(), viewing_s_);
                held->settle(answer.refused_code);
                (*waiting)(std::move(answer.response));
            });
            if (!queued) {
                held->settle(false);
                HttpResponse busy = refusal(503, "busy");
                busy.headers.emplace_back("Retry-After", "5");
                busy.keep_alive = false;
                (*waiting)(std::move(busy));
            }
        });
}
