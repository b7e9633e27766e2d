// The intake's route on the intake's listener: the agent's POST /api/engine. serve.cpp puts it
// into the one route table.
#pragma once

#include <vector>

#include "service/http/routes.h"
#include "service/intake/handler.h"

namespace intake {

std::vector<http::Route> intake_routes(IntakeHandler& intake);

}  // namespace intake
