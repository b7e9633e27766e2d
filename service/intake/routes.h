// The intake's routes on the intake's listener: the agent's POST /api/engine and the customer's
// API. serve.cpp puts them into the one route table.
#pragma once

#include <vector>

#include "service/http/routes.h"
#include "service/intake/customer.h"
#include "service/intake/handler.h"

std::vector<Route> intake_routes(IntakeHandler& intake);
std::vector<Route> customer_api_routes(CustomerHandler& customer);
