#include "json/json_text.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void append_utf8(Utf8String& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

Utf8String json_quote(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    Utf8String out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x22 || b == 0x5C) {
            out.push_back('\\');
            out.push_back(c);
        } else if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

Utf8String json_quote_or_null(std::u16string_view text) {
    return text.empty() ? Utf8String("null") : json_quote(to_utf8(text));
}

Utf8String to_utf8(std::u16string_view text) {
    Utf8String out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (is_high_surrogate(u) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            const uint32_t cp = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

WideString from_utf8(std::string_view text) {
    WideString out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t cp = 0;
        uint32_t minimum = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2, cp = b0 & 0x1F, minimum = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3, cp = b0 & 0x0F, minimum = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4, cp = b0 & 0x07, minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            valid = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        valid = valid && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!valid) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

Utf8String format_fixed2(double value) {
    // Formatted output rounds the exact binary value correctly, and the process never leaves
    // the classic locale. On Windows this is the MinGW runtime's own implementation, which C++
    // programs get instead of the system runtime's printf (that one does not round correctly).
    // std::to_chars for a double would do the same but brings libstdc++'s floating-point
    // tables and, on Linux, libm into every process: about 180 KB of code and 0.4 MiB of
    // resident memory per worker.
    // 1e308 in fixed notation needs 309 digits; the buffer covers every finite double.
    char buffer[400];
    const int length = std::snprintf(buffer, sizeof buffer, "%.2f", value);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return "0.00";
    return Utf8String(buffer, static_cast<size_t>(length));
}

Utf8String format_uint(uint32_t value) { return format_uint(static_cast<uint64_t>(value)); }

Utf8String format_uint(uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return Utf8String(buffer, result.ptr);
}

uint64_t json_read_uint(std::string_view text, std::string_view key) {
    Utf8String search;
    search.reserve(key.size() + 3);
    search.push_back('"');
    search.append(key);
    search += "\":";
    const size_t at = text.find(search);
    if (at == std::string_view::npos) return 0;

    size_t i = at + search.size();
    while (i < text.size() && is_c_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (kMax - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
    }
    if (overflow) return kMax;
    return negative ? (~value + 1) : value;
}

Utf8String json_object_body(std::string_view object_text) {
    if (object_text.size() < 2) return {};
    return Utf8String(object_text.substr(1, object_text.size() - 2));
}
