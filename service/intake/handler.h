// The intake's handler of /api/engine: from a request's head to the body limit or a refusal,
// from the body to the decision (intake.h) and the group committer, and from the outcome to
// the answer. Beside it the failed-authentication limit, reserved at the head and settled by
// the outcome. It never sees a socket: the transport hands it heads and bodies.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "service/http/failure_limiter.h"
#include "service/http/message.h"
#include "service/http/routes.h"
#include "service/intake/committer.h"
#include "service/intake/intake.h"
#include "service/intake/outcomes.h"

namespace intake {

class IntakeHandler {
  public:
    IntakeHandler(GroupCommitter& committer, http::FailureLimiter& limiter,
                  const ReportSchema& schema)
        : committer_(committer), limiter_(limiter), schema_(schema) {}

    // The route's handler (the route table has matched POST /api/engine): a head that cannot
    // be the agent's, or an address over the failed-authentication limit, is answered at
    // once; otherwise the body is read (its Content-Length, already checked) and decided.
    http::HeadDecision head(const http::HttpHead& head);
    // The transport refused a request of this route itself (another method, a body that did
    // not come): counted among the outcomes.
    void refused(http::TransportFailure failure);
    // vatreluxino_cases_intake_outcomes_total
    std::string metrics_text() const;

  private:
    // What a request admitted at its head holds until its outcome.
    struct Admitted {
        Admitted(http::FailureLimiter* limiter, std::string key, GroupCommitter* committer)
            : held(limiter, std::move(key)), arrival(committer) {}
        http::FailureReservation held;
        GroupCommitter::Arrival arrival;
    };
    void decide(http::HttpRequest request, http::Respond respond,
                std::shared_ptr<Admitted> admitted);
    http::HttpResponse counted(Outcome outcome, int64_t retry_after = 0);

    GroupCommitter& committer_;
    http::FailureLimiter& limiter_;
    const ReportSchema& schema_;
    std::atomic<uint64_t> outcomes_[static_cast<size_t>(Outcome::Count_)] = {};
};

}  // namespace intake
