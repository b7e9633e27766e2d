// The one reply vocabulary of the service's handlers: a JSON answer, an error answer, an answer
// that ends its connection, Retry-After, and no content. Every JSON answer of every area is
// made here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/http/message.h"

namespace http {

// application/json; text that is not UTF-8 is written with U+FFFD in its place.
HttpResponse answer(unsigned status, const nlohmann::json& body);
// The same for a body already written as JSON text (the intake's fixed answers).
HttpResponse answer_text(unsigned status, std::string body);
// {"error":"code"}: a code the pages put into words.
HttpResponse error(unsigned status, std::string_view code);
// The connection ends after this answer (a refusal from the head, the body left unread).
HttpResponse closing(HttpResponse response);
// Retry-After: the seconds to wait before trying again.
HttpResponse retry_after(HttpResponse response, int64_t seconds);
// 204 without a body.
HttpResponse no_content();

}  // namespace http
