#include "submit/case_code.h"

namespace {

bool all_of_range(std::string_view text, size_t begin, size_t end, bool (*allowed)(char)) {
    for (size_t i = begin; i < end; ++i) {
        if (!allowed(text[i])) return false;
    }
    return true;
}

bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool parse_case_code(std::string_view text, Utf8String& case_id, Utf8String& access_token) {
    if (text.size() != kCaseCodeBytes) return false;
    if (text.substr(0, 6) != "QRT-C-" || text[22] != ':') return false;
    if (!all_of_range(text, 6, 22, upper_hex)) return false;
    if (!all_of_range(text, 23, kCaseCodeBytes, lower_hex)) return false;
    case_id.assign(text.substr(0, 22));
    access_token.assign(text.substr(23));
    return true;
}
