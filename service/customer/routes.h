// The customer's routes on the intake's listener: the API (POST /api/customer/case and
// /api/customer/report), the pages, their files and the downloads (GET and HEAD). serve.cpp
// puts them into the one route table.
#pragma once

#include <vector>

#include "service/customer/api.h"
#include "service/customer/files.h"
#include "service/http/routes.h"

namespace customer {

std::vector<http::Route> customer_routes(CustomerHandler& customer, CustomerFiles& files);

}  // namespace customer
