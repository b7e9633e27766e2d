// The customer's API on the intake's listener: POST /api/customer/case (the case a code opens)
// and POST /api/customer/report (one of its reports' stored bytes). The code travels only in
// the body, is never logged, and a refused one counts in the same failed-authentication limit
// as /api/engine's. The answers are plain functions of the request, a store and the clock;
// the handler runs them on the thread that owns a database connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/cases/cases.h"
#include "service/http/failure_limiter.h"
#include "service/http/message.h"
#include "service/http/routes.h"
#include "service/store/store.h"

namespace customer {

// The largest body of the customer's API: a code and a scan id.
constexpr uint64_t kMaxCustomerBodyBytes = 1024;

enum class CustomerRoute { Case, Report };

struct CustomerAnswer {
    http::HttpResponse response;
    bool refused_code = false;  // a 403: counted as a failed authentication
};
// The answer to one request read whole; audits what the customer read and the codes refused.
// viewing_s: how long after its end a case stays readable.
CustomerAnswer answer_customer(CustomerRoute route, store::Store& store,
                               const cases::AuditWriter& audit, const http::HttpRequest& request,
                               int64_t now, int64_t viewing_s);

// Runs a task on the thread that owns a database connection; false when it takes no more.
using StoreTask = std::function<void(store::Store&, const cases::AuditWriter&)>;
using StoreTaskRunner = std::function<bool(StoreTask)>;

class CustomerHandler {
  public:
    CustomerHandler(http::FailureLimiter& limiter, StoreTaskRunner run, int64_t viewing_s)
        : limiter_(limiter), run_(std::move(run)), viewing_s_(viewing_s) {}

    // The routes' handler: the body's length and the address's failed authentications are
    // checked at the head; the body is then read and answered on the store's thread.
    http::HeadDecision head(CustomerRoute route, const http::HttpHead& head);

  private:
    http::FailureLimiter& limiter_;
    StoreTaskRunner run_;
    const int64_t viewing_s_;
};

}  // namespace customer
