/*
 * Builds route tables whose handlers answer from the head alone or hand back a callback that
 * responds later. Liveness, metrics and redirects are answered at once, while readiness waits for
 * the probe's result. What the handlers need is captured in their closures, so the tables depend
 * on no global state.
 */
#include "service/http/health.h"

#include <memory>

#include "service/cases/public_url.h"
#include "service/http/replies.h"

namespace http {

std::vector<Route> health_routes(ReadinessProbe probe) {
    // Each readiness callback copies this pointer, so the probe lives as long as a route or a
    // pending request still holds it.
    auto shared = std::make_shared<ReadinessProbe>(std::move(probe));
    return {
        {"GET", "/healthz",
         [](const HttpHead&) { return answer_now(answer_text(200, "{\"status\":\"alive\"}")); },
         "healthz", kIntakeListener, nullptr},
        {"GET", "/readyz",
         [shared](const HttpHead&) {
             return without_body([shared](HttpRequest, Respond respond) {
                 (*shared)([respond = std::move(respond)](bool ready) {
                     respond(ready ? answer_text(200, "{\"status\":\"ready\"}")
                                   : error(503, "database_unreachable"));
                 });
             });
         },
         "readyz", kIntakeListener, nullptr},
    };
}

std::vector<Route> metrics_routes(std::function<std::string()> page) {
    return {{"GET", "/metrics",
             [page = std::move(page)](const HttpHead&) {
                 HttpResponse response;
                 response.content_type = "text/plain; version=0.0.4";
                 // page() runs for each request, so a scrape reads the figures of that moment.
                 response.body = page();
                 return answer_now(std::move(response));
             },
             "metrics", kMetricsListener, nullptr}};
}

std::vector<Route> redirect_routes(std::string public_url) {
    return {{"*", "*",
             [public_url = std::move(public_url)](const HttpHead& head) {
                 HttpResponse moved;
                 // 308 makes the client repeat the same method and body at the new address; a 301
                 // would let it turn a POST into a GET.
                 moved.status = 308;
                 moved.headers.emplace_back("Location",
                                            cases::redirect_location(public_url, head.target));
                 return answer_now(std::move(moved));
             },
             "redirect", kRedirectListener, nullptr}};
}

}  // namespace http
