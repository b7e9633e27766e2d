#include "service/http/routes.h"

#include <algorithm>

namespace http {

HeadDecision answer_now(HttpResponse response) {
    HeadDecision decision;
    decision.answer = std::move(response);
    return decision;
}

HeadDecision read_body(uint64_t limit, RequestHandler on_request) {
    HeadDecision decision;
    decision.body_limit = limit;
    decision.on_request = std::move(on_request);
    return decision;
}

HeadDecision without_body(RequestHandler on_request) {
    HeadDecision decision;
    decision.on_request = std::move(on_request);
    return decision;
}

namespace {

bool is_prefix(const Route& route) {
    return route.path.is_prefix();
}

}  // namespace

RouteTable::RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {
    // Longer prefixes before shorter ones; exact paths keep their order, ahead of prefixes.
    std::stable_sort(routes_.begin(), routes_.end(), [](const Route& a, const Route& b) {
        if (is_prefix(a) != is_prefix(b)) return !is_prefix(a);
        return is_prefix(a) && a.path.text().size() > b.path.text().size();
    });
}

RouteTable::Match RouteTable::match(unsigned listener, std::string_view method,
                                    std::string_view target) const {
    const std::string_view path = target.substr(0, target.find('?'));
    Match found;
    for (const Route& route : routes_) {
        if ((route.listeners & listener) == 0) continue;
        const bool any_method = route.method == "*" || route.method == method;
        if (!is_prefix(route)) {
            if (!route.path.matches(path, any_method ? &found.args : nullptr)) continue;
            if (any_method) {
                found.route = &route;
                return found;
            }
            if (!found.same_path) found.same_path = &route;
            found.allow += (found.allow.empty() ? "" : ", ") + route.method;
            continue;
        }
        // A path of the table with other methods is refused with its Allow, not taken by a
        // prefix; a prefix takes what it matches in path and method.
        if (found.same_path) break;
        if (any_method && route.path.matches(path)) {
            found.route = &route;
            return found;
        }
    }
    return found;
}

}  // namespace http
