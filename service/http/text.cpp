/*
 * Narrows the caller's view without copying, so the result lives only as long as the caller's
 * characters.
 */
#include "service/http/text.h"

namespace http {

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace http
