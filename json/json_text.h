// JSON text primitives: the few operations every producer and reader of JSON text uses.
// There is no document tree and no parser: producers concatenate fixed key texts with
// values formatted here, consumers search for fixed markers and read one number after a key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 bytes with an explicit length; may hold any byte, 0 included.
using Utf8String = std::string;
// UTF-16 code units with an explicit length (paths, module ids, OS text).
using WideString = std::u16string;
// One JSON value exactly as a collector wrote it; spliced into larger texts unchanged.
using JsonFragment = Utf8String;

// The text as a quoted JSON string: quote and backslash escaped, bytes 0x00-0x1F as \u00XX
// (lower-case hex), everything else (0x7F and every byte >= 0x80) unchanged.
Utf8String json_quote(std::string_view text);

// The text quoted as a JSON string, or the literal null for the empty text (a value that
// could not be obtained).
Utf8String json_quote_or_null(std::u16string_view text);

// UTF-16 to UTF-8 over the whole explicit length; an unpaired surrogate becomes U+FFFD.
Utf8String to_utf8(std::u16string_view text);

// UTF-8 to UTF-16; every byte that does not start a well-formed sequence becomes U+FFFD.
// Used where OS text arrives as UTF-8 (the POSIX back end's edge).
WideString from_utf8(std::string_view text);

// Fixed notation with exactly two decimals, '.' as separator, correctly rounded from the
// exact binary value (ties to even), independent of any locale.
Utf8String format_fixed2(double value);

Utf8String format_uint(uint32_t value);
Utf8String format_uint(uint64_t value);

// Finds the first "key": in the text and reads the unsigned decimal after it the way the
// C runtime's base-10 unsigned 64-bit conversion does: leading white space skipped, one
// optional sign ('-' negates modulo 2^64), digits up to the first non-digit, saturation at
// 2^64-1. No key or no digit gives 0.
uint64_t json_read_uint(std::string_view text, std::string_view key);

// The text without its first and last byte. A text shorter than two bytes gives the
// empty text.
Utf8String json_object_body(std::string_view object_text);

// Marker test: the exact byte sequence occurs anywhere in the text.
inline bool contains_marker(std::string_view text, std::string_view marker) {
    return text.find(marker) != std::string_view::npos;
}

// Equality test: same length, same bytes; no folding or trimming.
inline bool text_equals(std::string_view a, std::string_view b) { return a == b; }
inline bool text_equals(std::u16string_view a, std::u16string_view b) { return a == b; }
