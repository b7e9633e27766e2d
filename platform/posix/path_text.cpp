// POSIX back end: paths as bytes, carried through UTF-16 without loss.
#include "platform/posix/path_text.h"

#include <cstdint>

namespace {

constexpr char16_t kEscapeBase = 0xDC00;

// The length of the well-formed UTF-8 sequence at `at` and its code point; 0 when the byte
// there does not start one.
size_t sequence_at(std::string_view bytes, size_t at, uint32_t& code_point) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    if (b0 < 0x80) {
        code_point = b0;
        return 1;
    }
    size_t length = 0;
    uint32_t minimum = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, code_point = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, code_point = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, code_point = b0 & 0x07, minimum = 0x10000;
    }
    if (length == 0 || at + length > bytes.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        if ((b & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (b & 0x3F);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (code_point < minimum || code_point > 0x10FFFF || surrogate) return 0;
    return length;
}

bool is_high_surrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

WideString path_from_bytes(std::string_view bytes) {
    WideString path;
    path.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        uint32_t code_point = 0;
        const size_t length = sequence_at(bytes, i, code_point);
        if (length == 0) {
            path.push_back(
                static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[i])));
            ++i;
            continue;
        }
        if (code_point >= 0x10000) {
            code_point -= 0x10000;
            path.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
            path.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
        } else {
            path.push_back(static_cast<char16_t>(code_point));
        }
        i += length;
    }
    return path;
}

std::string path_to_bytes(std::u16string_view path) {
    std::string bytes;
    bytes.reserve(path.size());
    size_t i = 0;
    while (i < path.size()) {
        const char16_t unit = path[i];
        if (is_high_surrogate(unit) && i + 1 < path.size() && is_low_surrogate(path[i + 1])) {
            bytes += to_utf8(path.substr(i, 2));
            i += 2;
            continue;
        }
        if (unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF) {
            bytes.push_back(static_cast<char>(unit - kEscapeBase));
        } else {
            bytes += to_utf8(path.substr(i, 1));
        }
        ++i;
    }
    return bytes;
}
