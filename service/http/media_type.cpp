/*
 * Splits a Content-Type value at its first semicolon, then compares the type and the optional
 * charset without regard to case.
 */
#include "service/http/media_type.h"
#include "service/http/text.h"

#include <algorithm>
#include <cctype>

namespace http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char above 127 may be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool is_json_media_type(std::string_view value) {
    const size_t semicolon = value.find(';');
    if (!iequals(trim_blanks(value.substr(0, semicolon)), "application/json")) return false;
    if (semicolon == std::string_view::npos) return true;
    // All that follows the first semicolon is read as one parameter: "charset=utf-8; x=1" yields
    // the charset "utf-8; x=1" and is refused, as is a bare trailing semicolon.
    std::string_view parameter = trim_blanks(value.substr(semicolon + 1));
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return false;
    std::string_view name = trim_blanks(parameter.substr(0, equals));
    std::string_view charset = trim_blanks(parameter.substr(equals + 1));
    // The size check keeps a lone quote from counting as both ends.
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
        charset = charset.substr(1, charset.size() - 2);
    }
    return iequals(name, "charset") && (iequals(charset, "utf-8") || iequals(charset, "utf8"));
}

}  // namespace http
