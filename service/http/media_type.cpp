#include "service/http/media_type.h"

#include <algorithm>
#include <cctype>

namespace http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

bool is_json_media_type(std::string_view value) {
    const size_t semicolon = value.find(';');
    if (!iequals(trim(value.substr(0, semicolon)), "application/json")) return false;
    if (semicolon == std::string_view::npos) return true;
    std::string_view parameter = trim(value.substr(semicolon + 1));
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return false;
    std::string_view name = trim(parameter.substr(0, equals));
    std::string_view charset = trim(parameter.substr(equals + 1));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
        charset = charset.substr(1, charset.size() - 2);
    }
    return iequals(name, "charset") && (iequals(charset, "utf-8") || iequals(charset, "utf8"));
}

}  // namespace http
