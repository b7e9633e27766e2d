#include "service/intake/routes.h"

std::vector<Route> intake_routes(IntakeHandler& intake) {
    return {{"POST", "/api/engine", [&](const HttpHead& head) { return intake.head(head); },
             "engine", kIntakeListener,
             [&](TransportFailure failure) { intake.refused(failure); }}};
}
