/*
 * Binds one POST route to the caller's handler, captured by reference, so the handler must outlive
 * the returned routes.
 */
#include "service/intake/routes.h"

namespace intake {

std::vector<http::Route> intake_routes(IntakeHandler& intake) {
    return {{"POST", "/api/engine", [&](const http::HttpHead& head) { return intake.head(head); },
             "engine", http::kIntakeListener,
             [&](http::TransportFailure failure) { intake.refused(failure); }}};
}

}  // namespace intake
