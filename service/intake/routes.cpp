#include "service/intake/routes.h"

std::vector<Route> intake_routes(IntakeHandler& intake) {
    return {{"POST", "/api/engine", [&](const HttpHead& head) { return intake.head(head); },
             "engine", kIntakeListener,
             [&](TransportFailure failure) { intake.refused(failure); }}};
}

std::vector<Route> customer_api_routes(CustomerHandler& customer) {
    return {
        {"POST", "/api/customer/case",
         [&](const HttpHead& head) { return customer.head(CustomerRoute::Case, head); },
         "customer_case", kIntakeListener, nullptr},
        {"POST", "/api/customer/report",
         [&](const HttpHead& head) { return customer.head(CustomerRoute::Report, head); },
         "customer_report", kIntakeListener, nullptr},
    };
}
