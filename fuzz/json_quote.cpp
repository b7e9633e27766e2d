// json_quote: for every input the result is one JSON string token (quotes at both ends, no
// raw control byte, only the escapes \", \\ and \u00xx with lower-case digits) that a JSON
// string decoder turns back into the input bytes; for valid UTF-8 input the result is valid
// UTF-8 as well, so any JSON parser reads the input back from it.

#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "json/json_text.h"

namespace {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, cp = lead & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;  // the sequence is cut off
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// UTF-8 by counting continuation bytes: the lead byte carries that many one bits above a zero.
void append_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    const int continuation = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
    const uint32_t lead_bits = (0xFF00u >> (continuation + 1)) & 0xFF;
    out.push_back(static_cast<char>(lead_bits | (cp >> (6 * continuation))));
    for (int k = continuation - 1; k >= 0; --k) {
        out.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
    }
}

std::optional<uint32_t> read_hex4(const std::string& token, size_t at) {
    if (at + 4 > token.size()) return std::nullopt;
    uint32_t value = 0;
    for (size_t k = 0; k < 4; ++k) {
        const char c = token[at + k];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

// A JSON string token decoded to its bytes: every escape of JSON (surrogate pairs joined), no
// raw control byte, nothing after the closing quote. Other bytes pass through as they are.
std::optional<std::string> decode_json_string(const std::string& token) {
    if (token.empty() || token[0] != '"') return std::nullopt;
    std::string out;
    size_t i = 1;
    while (i < token.size()) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (c == '"') {
            if (i + 1 != token.size()) return std::nullopt;
            return out;
        }
        if (c < 0x20) return std::nullopt;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (i + 1 >= token.size()) return std::nullopt;
        const char kind = token[i + 1];
        i += 2;
        switch (kind) {
            case '"':
                out.push_back('"');
                continue;
            case '\\':
                out.push_back('\\');
                continue;
            case '/':
                out.push_back('/');
                continue;
            case 'b':
                out.push_back('\b');
                continue;
            case 'f':
                out.push_back('\f');
                continue;
            case 'n':
                out.push_back('\n');
                continue;
            case 'r':
                out.push_back('\r');
                continue;
            case 't':
                out.push_back('\t');
                continue;
            case 'u':
                break;
            default:
                return std::nullopt;
        }
        std::optional<uint32_t> cp = read_hex4(token, i);
        if (!cp) return std::nullopt;
        i += 4;
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (i + 2 > token.size() || token[i] != '\\' || token[i + 1] != 'u')
                return std::nullopt;
            const std::optional<uint32_t> low = read_hex4(token, i + 2);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            i += 6;
            cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_code_point(out, *cp);
    }
    return std::nullopt;  // no closing quote
}

// Only \", \\ and \u00 with two lower-case hex digits; nothing else is ever escaped.
bool uses_only_the_fixed_escapes(const std::string& token) {
    for (size_t i = 1; i + 1 < token.size(); ++i) {
        if (token[i] != '\\') continue;
        const char kind = token[i + 1];
        if (kind == '"' || kind == '\\') {
            ++i;
            continue;
        }
        if (kind != 'u' || token.compare(i + 2, 2, "00") != 0) return false;
        for (size_t k = i + 4; k < i + 6; ++k) {
            if (k >= token.size() ||
                !((token[k] >= '0' && token[k] <= '9') || (token[k] >= 'a' && token[k] <= 'f'))) {
                return false;
            }
        }
        i += 5;
    }
    return true;
}

// Two quotes, two bytes for a quote or backslash, six for a control byte, one for any other.
size_t quoted_size(const std::string& text) {
    size_t size = 2;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        size += (b == '"' || b == '\\') ? 2 : b < 0x20 ? 6 : 1;
    }
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string quoted = json_quote(text);

    require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
            "the result starts and ends with a quote");
    for (char c : quoted) {
        require(static_cast<unsigned char>(c) >= 0x20, "no raw control byte in the result");
    }
    require(uses_only_the_fixed_escapes(quoted), "only \\\", \\\\ and \\u00xx are used");
    require(quoted.size() == quoted_size(text),
            "nothing but quote, backslash and control bytes is escaped");
    const std::optional<std::string> decoded = decode_json_string(quoted);
    require(decoded.has_value(), "the result is one JSON string token");
    require(*decoded == text, "decoding the result gives back the input bytes");
    if (is_valid_utf8(text)) require(is_valid_utf8(quoted), "valid UTF-8 stays valid UTF-8");
    return 0;
}
