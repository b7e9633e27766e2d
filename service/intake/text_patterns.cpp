#include "service/intake/text_patterns.h"

#include <algorithm>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

}  // namespace

bool is_scan_id_text(std::string_view text) {
    return text.size() == 36 && text.substr(0, 4) == "QRT-" &&
           std::all_of(text.begin() + 4, text.end(),
                       [](char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); });
}

bool is_timestamp_text(std::string_view text) {
    constexpr std::string_view kShape = "0000-00-00T00:00:00Z";
    if (text.size() != kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == '0' ? !is_digit(text[i]) : text[i] != kShape[i]) return false;
    }
    return true;
}

bool is_version_text(std::string_view text) {
    const size_t dot = text.find('.');
    return dot != std::string_view::npos && all_digits(text.substr(0, dot)) &&
           all_digits(text.substr(dot + 1));
}

bool is_build_text(std::string_view text) {
    return all_digits(text);
}

TextPatternCheck text_pattern_check(std::string_view pattern) {
    struct Known {
        std::string_view pattern;
        TextPatternCheck check;
    };
    static constexpr Known kKnown[] = {
        {"^QRT-[0-9A-F]{32}$", is_scan_id_text},
        {"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$", is_timestamp_text},
        {"^[0-9]+\\.[0-9]+$", is_version_text},
        {"^[0-9]+$", is_build_text},
    };
    for (const Known& known : kKnown) {
        if (known.pattern == pattern) return known.check;
    }
    return nullptr;
}
