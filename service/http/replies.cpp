/*
 * Builds the common answers as plain records: error() goes through answer(), which serializes and
 * passes the text to answer_text(). closing() and retry_after() take a finished response and
 * return it altered, so they can be nested around the others.
 */
#include "service/http/replies.h"

namespace http {

HttpResponse answer(unsigned status, const nlohmann::json& body) {
    // Invalid UTF-8 in a string is replaced, so serializing it does not throw.
    return answer_text(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

HttpResponse answer_text(unsigned status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.content_type = "application/json";
    response.body = std::move(body);
    return response;
}

HttpResponse error(unsigned status, std::string_view code) {
    return answer(status, nlohmann::json{{"error", code}});
}

HttpResponse closing(HttpResponse response) {
    response.keep_alive = false;
    return response;
}

HttpResponse retry_after(HttpResponse response, int64_t seconds) {
    response.headers.emplace_back("Retry-After", std::to_string(seconds));
    return response;
}

// The content type stays empty, because a 204 carries no body.
HttpResponse no_content() {
    HttpResponse response;
    response.status = 204;
    return response;
}

}  // namespace http
