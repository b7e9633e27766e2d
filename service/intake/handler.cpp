#include "service/intake/handler.h"

#include "service/cases/codes.h"
#include "service/cases/time.h"
#include "service/http/replies.h"

namespace intake {

http::HttpResponse IntakeHandler::counted(Outcome outcome, int64_t retry_after) {
    outcomes_[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    return outcome_response(outcome, retry_after);
}

void IntakeHandler::refused(http::TransportFailure failure) {
    outcomes_[static_cast<size_t>(outcome_of(failure))].fetch_add(1, std::memory_order_relaxed);
}

http::HeadDecision IntakeHandler::head(const http::HttpHead& http_head) {
    RequestHead head;
    head.content_type = http_head.field("Content-Type");
    head.content_length = http_head.content_length;
    head.transfer_encoding = http_head.transfer_encoding;
    // Refused from the head, the body unread: the connection ends with the answer.
    if (const auto refusal = check_engine_head(head))
        return http::answer_now(http::closing(counted(*refusal)));
    const http::FailureLimiter::Decision decision =
        limiter_.reserve(http_head.address_key, cases::unix_now());
    if (!decision.admitted) {
        // The limit reached is audited once per address and window; each 429 is counted.
        if (decision.limit_first_reached) {
            committer_.audit({cases::unix_now(), "", http_head.client_address,
                              cases::audit_kind::submission_refused, "",
                              outcome_info(Outcome::TooManyFailures).error});
        }
        return http::answer_now(
            http::closing(counted(Outcome::TooManyFailures, decision.retry_after)));
    }
    // The reservation is held until the outcome settles it and given back on every other path
    // (a body that does not come, a refusal before the case is looked at); the committer
    // counts the submission as on its way until it is queued or refused.
    auto admitted = std::make_shared<Admitted>(&limiter_, http_head.address_key, &committer_);
    return http::read_body(*head.content_length,
                           [this, admitted](http::HttpRequest request, http::Respond respond) {
                               decide(std::move(request), std::move(respond), admitted);
                           });
}

void IntakeHandler::decide(http::HttpRequest request, http::Respond respond,
                           std::shared_ptr<Admitted> admitted) {
    // The body is moved in: an accepted body's own buffer becomes the stored bytes.
    BodyDecision decision = decide_body(std::move(request.body), schema_);
    if (decision.refusal) {
        // Refused: no batch waits for it any more.
        admitted->arrival.end();
        admitted->held.settle(false);
        http::HttpResponse response = counted(*decision.refusal);
        response.case_id = std::move(decision.submission.case_id);
        return respond(std::move(response));
    }
    std::string case_id = decision.submission.case_id;
    decision.submission.report.client_address = std::move(request.head.client_address);
    decision.submission.report.received_at = cases::unix_now();
    // The agent sends no Origin; a browser always does on a POST.
    if (request.head.field("Origin")) decision.submission.report.source = "customer_page";
    // Once queued, a gathering batch need not wait for it any more: it is in the queue.
    const std::shared_ptr<Admitted> queued = admitted;
    committer_.submit(std::move(decision.submission),
                      [this, admitted = std::move(admitted), case_id = std::move(case_id),
                       respond = std::move(respond)](Outcome outcome) mutable {
                          admitted->held.settle(outcome == Outcome::CaseRefused);
                          http::HttpResponse response = counted(outcome);
                          response.case_id = std::move(case_id);
                          respond(std::move(response));
                      });
    queued->arrival.end();
}

std::string IntakeHandler::metrics_text() const {
    std::string text =
        "# HELP vatreluxino_cases_intake_outcomes_total Outcomes of requests to /api/engine.\n"
        "# TYPE vatreluxino_cases_intake_outcomes_total counter\n";
    for (const OutcomeInfo& info : outcome_table()) {
        const std::string name =
            info.status == 201 ? (info.outcome == Outcome::Accepted ? "accepted" : "already_stored")
                               : info.error;
        text += "vatreluxino_cases_intake_outcomes_total{outcome=\"" + name + "\"} " +
                std::to_string(outcomes_[static_cast<size_t>(info.outcome)].load()) + "\n";
    }
    return text;
}

}  // namespace intake
