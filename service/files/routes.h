// The customer's pages, their files and the downloads on the intake's listener (GET and
// HEAD). serve.cpp puts them into the one route table.
#pragma once

#include <vector>

#include "service/files/customer_files.h"
#include "service/http/routes.h"

std::vector<Route> customer_file_routes(CustomerFiles& files);
