// The service's own routes: liveness and readiness on the intake's listener, the metrics page
// on its own listener, and the redirect listener's one route. The handlers behind them come in
// as functions (http/ includes no handler).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/http/routes.h"

namespace http {

// Asks the database for a round trip; the answer (true: reachable) comes on any thread.
using ReadinessProbe = std::function<void(std::function<void(bool)>)>;

// GET /healthz (alive while the process answers) and GET /readyz (503 without the database).
std::vector<Route> health_routes(ReadinessProbe probe);
// GET /metrics: the page that page() writes, in Prometheus's text format.
std::vector<Route> metrics_routes(std::function<std::string()> page);
// Every request of the redirect listener, whatever its method and target: 308 to the same
// target on the public address (never to what a request's Host says).
std::vector<Route> redirect_routes(std::string public_url);

}  // namespace http
