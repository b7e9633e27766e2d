#include "service/console/replies.h"

#include <algorithm>
#include <string_view>

#include "service/console/console.h"
#include "service/http/media_type.h"

namespace console {

using store::CaseFilter;

using nlohmann::json;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string url_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::optional<json> object_body(const http::HttpRequest& request, http::HttpResponse& refusal) {
    const std::optional<std::string> type = request.head.field("Content-Type");
    if (!type || !http::is_json_media_type(*type)) {
        refusal = http::error(415, "content_type_not_json");
        return std::nullopt;
    }
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refusal = http::error(400, "body_not_a_json_object");
        return std::nullopt;
    }
    return body;
}

std::optional<std::string> query_value(const http::HttpRequest& request, const std::string& name) {
    const std::string query = request.head.query();
    std::string_view rest = query;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('&'), rest.size());
        const std::string_view pair = rest.substr(0, end);
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
        const size_t equals = pair.find('=');
        const std::string key = url_decode(pair.substr(0, equals));
        if (key == name) {
            return equals == std::string_view::npos ? std::string()
                                                    : url_decode(pair.substr(equals + 1));
        }
    }
    return std::nullopt;
}

CaseFilter case_filter(const std::string& state) {
    return state == "open"     ? CaseFilter::Open
           : state == "closed" ? CaseFilter::Closed
                               : CaseFilter::All;
}

std::vector<std::pair<std::string, std::string>> console_security_headers(bool tls) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    };
    if (tls) headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    return headers;
}

}  // namespace console
