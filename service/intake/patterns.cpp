#include "service/intake/patterns.h"

#include <cstddef>

namespace intake {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_upper_hex(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'F');
}

// One or more decimal digits, nothing else.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// ^QRT-[0-9A-F]{32}$
bool is_scan_id(std::string_view text) {
    constexpr std::string_view kPrefix = "QRT-";
    if (text.size() != kPrefix.size() + 32 || text.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    for (char c : text.substr(kPrefix.size())) {
        if (!is_upper_hex(c)) return false;
    }
    return true;
}

// ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$: 'd' a digit, any other character
// itself.
bool is_time_stamp(std::string_view text) {
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] == 'd' ? !is_digit(text[i]) : text[i] != kShape[i]) return false;
    }
    return true;
}

// ^[0-9]+\.[0-9]+$
bool is_version(std::string_view text) {
    const size_t dot = text.find('.');
    return dot != std::string_view::npos && all_digits(text.substr(0, dot)) &&
           all_digits(text.substr(dot + 1));
}

// ^[0-9]+$
bool is_build(std::string_view text) {
    return all_digits(text);
}

struct KnownPattern {
    std::string_view pattern;
    PatternCheck check;
};

constexpr KnownPattern kKnownPatterns[] = {
    {"^QRT-[0-9A-F]{32}$", is_scan_id},
    {"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$", is_time_stamp},
    {"^[0-9]+\\.[0-9]+$", is_version},
    {"^[0-9]+$", is_build},
};

}  // namespace

PatternCheck pattern_check(std::string_view pattern) {
    for (const KnownPattern& known : kKnownPatterns) {
        if (known.pattern == pattern) return known.check;
    }
    return nullptr;
}

}  // namespace intake
