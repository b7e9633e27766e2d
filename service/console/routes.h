// The console's route in the one route table: every path of the console's listener not routed
// otherwise goes to the console's own router (router.h) on its thread. stopping() true: the
// service is stopping, and the console takes no more.
#pragma once

#include <functional>
#include <vector>

#include "service/console/worker.h"
#include "service/http/routes.h"

namespace console {

std::vector<http::Route> console_routes(ConsoleWorker& console, std::function<bool()> stopping);

}  // namespace console
