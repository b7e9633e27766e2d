// What the console's handlers share to read a request; their answers are http/replies.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/http/message.h"
#include "service/http/replies.h"
#include "service/store/store.h"

namespace console {

// The body as a JSON object of the one JSON media type (http/media_type.h), or nullopt with
// the refusal (415 or 400).
std::optional<nlohmann::json> object_body(const http::HttpRequest& request,
                                          http::HttpResponse& refusal);
// One parameter of the target's query, decoded; nullopt when it is not there.
std::optional<std::string> query_value(const http::HttpRequest& request, const std::string& name);

// open, closed or all.
store::CaseFilter case_filter(const std::string& state);

}  // namespace console
