// The service's log: one JSON line per request and per event on standard error, each with its
// UTC time. Never a token, a password, a session or a report.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace http {

void log_line(nlohmann::json fields);
void log_event(const std::string& event, nlohmann::json fields = nlohmann::json::object());

}  // namespace http
