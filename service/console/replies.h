// What the console's handlers share to read a request and word an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/http/message.h"
#include "service/store/store.h"

// A JSON answer; errors are {"error":"code"}, a code the pages put into words.
HttpResponse answer(unsigned status, const nlohmann::json& body);
HttpResponse error(unsigned status, const std::string& code);
// 429 with the seconds to wait.
HttpResponse too_many(const std::string& code, int64_t retry_after);
HttpResponse no_content();

// The body as a JSON object, or nullopt with the refusal (415 or 400).
std::optional<nlohmann::json> object_body(const HttpRequest& request, HttpResponse& refusal);
// One parameter of the target's query, decoded; nullopt when it is not there.
std::optional<std::string> query_value(const HttpRequest& request, const std::string& name);

// A moment as the API writes it, or null.
nlohmann::json time_or_null(const std::optional<int64_t>& seconds);
// open, closed or all.
CaseFilter case_filter(const std::string& state);
