/*
 * Reads a JSON text in one pass, without recursion, into a flat array of entries in document
 * order. read() drives it: open_ holds the containers not yet closed, read_string and read_number
 * fill single entries, and is_new_key watches for repeated keys at each depth. A container's next
 * leads past all it holds, which lets member() step over whole values. String entries are views
 * into the caller's text or into unescaped_, so they last only while that text lives and until the
 * next read() or trim().
 */
#include "service/intake/json_tape.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace intake {

namespace {

// Keys of one object compared one by one up to this many; a report's objects hold fewer.
constexpr size_t kKeysSearchedOneByOne = 16;
// What the per-thread buffers may keep between reads (a report needs a few thousand entries).
constexpr size_t kEntriesKept = 16384;
constexpr size_t kBytesKept = 256 * 1024;

// Only the four blanks JSON allows; isspace would also take vertical tab and form feed.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// May stop at the end of the text, so callers test at before they read a byte.
void skip_blanks(std::string_view text, size_t& at) {
    while (at < text.size() && is_blank(text[at])) ++at;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// substr is cut at the end of the text, so a truncated word simply fails to match. What follows
// the word is not looked at: in "truex" the x is refused by read().
bool literal(std::string_view text, size_t& at, std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \u escape at text[at..at+4).
bool hex4(std::string_view text, size_t at, uint32_t& value) {
    // Tested before any digit is read, as an escape may be cut off by the end of the text.
    if (at + 4 > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int digit = hex_digit(text[i]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
}

// Expects no surrogate and nothing above U+10FFFF, which read_string ensures. U+20AC, for example,
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Bytes that stand for themselves in a JSON string: ASCII but controls, quote and backslash.
constexpr auto kPlainAscii = [] {
    // Bytes from 0x80 up stay false and go through the UTF-8 checks; 0x7F counts as plain.
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
    return table;
}();

// Lead bytes of three-byte sequences that any two continuation bytes complete (not E0, whose
// second byte must avoid overlong forms, nor ED, whose must avoid the surrogates).
constexpr auto kOpenThreeByteLead = [] {
    std::array<bool, 256> table{};
    for (int c = 0xE1; c <= 0xEF; ++c) table[c] = c != 0xED;
    return table;
}();

bool in(unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at text[at], or 0 (RFC
// 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t utf8_sequence(std::string_view text, size_t at) {
    // The caller passes a position inside the text, so the lead byte exists; each branch tests
    // left before it reads further bytes.
    const size_t left = text.size() - at;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (in(lead, 0xC2, 0xDF)) return left >= 2 && in(byte(1), 0x80, 0xBF) ? 2 : 0;
    if (in(lead, 0xE0, 0xEF)) {
        if (left < 3) return 0;
        // After E0 a second byte below A0 would encode less than U+0800, and after ED one above 9F
        // would be a surrogate.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(lead, 0xF0, 0xF4)) {
        if (left < 4) return 0;
        // After F0 a second byte below 90 would encode less than U+10000, and after F4 one above
        // 8F would pass U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return in(byte(1), low, high) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    // Stray continuation bytes, C0, C1 and F5 to FF end here.
    return 0;
}

}  // namespace

// Expects the opening quote at text[at] and leaves at just past the closing one; on failure at is
// unchanged. Text without escapes is not copied. For "ab\ncd" the escape copies ab and a line
// feed, run moves to c, and the closing quote copies cd: five characters.
bool JsonTape::read_string(std::string_view text, size_t& at, JsonEntry& entry) {
    size_t i = at + 1;
    size_t run = i;  // the start of the bytes not yet copied (only used once an escape was seen)
    bool escaped = false;
    size_t unescaped_at = 0;
    uint32_t characters = 0;
    const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (;;) {
        // The common runs first, each in a loop of its own: plain ASCII, then three-byte
        // characters whose lead byte allows any continuation bytes (U+1000 to U+FFFF but the
        // surrogates' block), the bulk of most scripts' text.
        const size_t plain = i;
        while (i < size && kPlainAscii[bytes[i]]) ++i;
        // Characters are code points, not bytes: a three-byte sequence or a surrogate pair adds
        // one.
        characters += static_cast<uint32_t>(i - plain);
        while (i + 2 < size && kOpenThreeByteLead[bytes[i]] && (bytes[i + 1] & 0xC0) == 0x80 &&
               (bytes[i + 2] & 0xC0) == 0x80) {
            i += 3;
            ++characters;
        }
        // The text ended before the closing quote. This must precede the read of bytes[i].
        if (i >= size) return false;
        const unsigned char c = bytes[i];
        // The three-byte loop may have stopped at plain ASCII again, so start over with the fast
        // runs.
        if (kPlainAscii[c]) continue;
        if (c == '"') break;
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const size_t length = utf8_sequence(text, i);
            if (length == 0) return false;
            i += length;
            ++characters;
            continue;
        }
        // An escape.
        if (!escaped) {
            escaped = true;
            // unescaped_ is shared by all strings of one read, so this string's part starts where
            // the earlier ones end.
            unescaped_at = unescaped_.size();
        }
        // Copies what lies between the previous escape, or the opening quote, and this backslash.
        unescaped_.append(text.data() + run, i - run);
        if (i + 1 >= text.size()) return false;
        const char kind = text[i + 1];
        i += 2;
        switch (kind) {
            case '"':
                unescaped_ += '"';
                break;
            case '\\':
                unescaped_ += '\\';
                break;
            case '/':
                unescaped_ += '/';
                break;
            case 'b':
                unescaped_ += '\b';
                break;
            case 'f':
                unescaped_ += '\f';
                break;
            case 'n':
                unescaped_ += '\n';
                break;
            case 'r':
                unescaped_ += '\r';
                break;
            case 't':
                unescaped_ += '\t';
                break;
            case 'u': {
                uint32_t code_point = 0;
                if (!hex4(text, i, code_point)) return false;
                i += 4;
                // A low surrogate is valid only as the second half of a pair, which the next
                // branch consumes.
                if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;
                if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                    uint32_t low = 0;
                    // hex4 has shown that four digits lie before i, so i is at most the text's
                    // size and substr cannot throw.
                    if (text.substr(i, 2) != "\\u" || !hex4(text, i + 2, low) || low < 0xDC00 ||
                        low > 0xDFFF) {
                        return false;
                    }
                    i += 6;
                    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(unescaped_, code_point);
                break;
            }
            default:
                return false;
        }
        ++characters;
        run = i;
    }
    if (escaped) {
        // The rest after the last escape has to be added before the view is taken, or the text
        // would lack its end.
        unescaped_.append(text.data() + run, i - run);
        entry.text = std::string_view(unescaped_).substr(unescaped_at);
    } else {
        entry.text = text.substr(at + 1, i - at - 1);
    }
    entry.kind = JsonKind::String;
    entry.count = characters;
    at = i + 1;
    return true;
}

// Called with a minus sign or a digit at text[at]. It checks JSON's grammar itself, as the
// conversion functions accept other forms too, and stops at the first byte that does not belong to
// the number.
bool JsonTape::read_number(std::string_view text, size_t& at, JsonEntry& entry) {
    size_t i = at;
    if (text[i] == '-') ++i;
    if (i >= text.size()) return false;
    if (text[i] == '0') {
        // Nothing may follow a leading zero but a fraction or exponent: of 01 only the 0 is taken,
        // and read() then refuses the 1.
        ++i;
    } else if (text[i] >= '1' && text[i] <= '9') {
        while (i < text.size() && is_digit(text[i])) ++i;
    } else {
        return false;
    }
    // Decided by the spelling, not the value: 1.0 and 1e3 become Number, 1 becomes Integer.
    bool integral = true;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (i >= text.size() || !is_digit(text[i])) return false;
        while (i < text.size() && is_digit(text[i])) ++i;
        integral = false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (i >= text.size() || !is_digit(text[i])) return false;
        while (i < text.size() && is_digit(text[i])) ++i;
        integral = false;
    }
    const char* first = text.data() + at;
    const char* last = text.data() + i;
    at = i;
    if (integral) {
        int64_t value = 0;
        // Fails for an integer beyond 64 bits, such as 9223372036854775808, which then falls
        // through and is kept as a Number.
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last) {
            entry.kind = JsonKind::Integer;
            entry.integer = value;
            entry.number = static_cast<double>(value);
            return true;
        }
    }
    entry.kind = JsonKind::Number;
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc() && end == last) {
        entry.number = value;
        return true;
    }
    // Out of range: too small rounds to zero and is kept, too large is refused.
    number_.assign(first, last);
    // strtod needs a terminated string, hence the copy into number_. 1e400 becomes infinity and is
    // refused; 1e-400 becomes 0 and is kept.
    value = std::strtod(number_.c_str(), nullptr);
    if (!std::isfinite(value)) return false;
    entry.number = value;
    return true;
}

bool JsonTape::is_new_key(int depth, std::string_view key) {
    std::vector<std::string_view>& keys = keys_[static_cast<size_t>(depth)];
    if (keys.size() < kKeysSearchedOneByOne) {
        for (const std::string_view seen : keys) {
            if (seen == key) return false;
        }
        keys.push_back(key);
        if (keys.size() == kKeysSearchedOneByOne) {
            key_sets_[static_cast<size_t>(depth)].insert(keys.begin(), keys.end());
        }
        return true;
    }
    return key_sets_[static_cast<size_t>(depth)].insert(key).second;
}

JsonStatus JsonTape::read(std::string_view text, int max_depth) {
    entries_.clear();
    unescaped_.clear();
    // Unescaped texts are never longer than their escaped form: with this, the buffer is never
    // moved during the read and the views into it stay valid.
    unescaped_.reserve(text.size());
    // Entries keep their positions in 32 bits, so a longer text could not be described.
    if (text.size() >= std::numeric_limits<uint32_t>::max()) return JsonStatus::Invalid;
    // Depth counts from 1 for the outermost container, hence one slot more than max_depth. The
    // slots are reused by later reads.
    if (keys_.size() < static_cast<size_t>(max_depth) + 1) {
        keys_.resize(static_cast<size_t>(max_depth) + 1);
        key_sets_.resize(static_cast<size_t>(max_depth) + 1);
    }
    std::vector<uint32_t>& open = open_;  // the containers not yet closed, innermost last
    open.clear();

    // A byte order mark is skipped, but positions still count from the start of the text, so the
    // first value may begin at 3.
    size_t at = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    for (;;) {
        // A value.
        skip_blanks(text, at);
        if (at >= text.size()) return JsonStatus::Invalid;
        const auto index = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back();
        // This reference holds only until entries_ grows again; its last use below comes before
        // that.
        JsonEntry& entry = entries_.back();
        entry.begin = static_cast<uint32_t>(at);
        bool opened = false;
        switch (text[at]) {
            case '{':
            case '[': {
                entry.kind = text[at] == '{' ? JsonKind::Object : JsonKind::Array;
                ++at;
                // Tested on opening, before anything inside is read: with a limit of 32 the 33rd
                // nested bracket is refused.
                if (open.size() >= static_cast<size_t>(max_depth)) return JsonStatus::TooDeep;
                open.push_back(index);
                if (entry.kind == JsonKind::Object) {
                    const size_t depth = open.size();
                    // Forgets the keys of an earlier object at this depth, so
                    // {"a":{"x":1},"b":{"x":2}} is no duplicate. The enclosing objects' keys lie
                    // at lower depths and stay.
                    keys_[depth].clear();
                    key_sets_[depth].clear();
                }
                // Tells the loop below that the first item needs no comma and that the container
                // may close at once.
                opened = true;
                break;
            }
            case '"':
                if (!read_string(text, at, entry)) return JsonStatus::Invalid;
                break;
            case 't':
                if (!literal(text, at, "true")) return JsonStatus::Invalid;
                entry.kind = JsonKind::True;
                break;
            case 'f':
                if (!literal(text, at, "false")) return JsonStatus::Invalid;
                entry.kind = JsonKind::False;
                break;
            case 'n':
                if (!literal(text, at, "null")) return JsonStatus::Invalid;
                entry.kind = JsonKind::Null;
                break;
            default:
                if (text[at] != '-' && !is_digit(text[at])) return JsonStatus::Invalid;
                if (!read_number(text, at, entry)) return JsonStatus::Invalid;
                break;
        }
        // A container gets its end and next only at its closing bracket, when its extent is known.
        if (!opened) {
            entry.end = static_cast<uint32_t>(at);
            entry.next = index + 1;
        }

        // After a value, or right after an opening bracket: close what ends here, then go on
        // to the next item or member.
        for (;;) {
            skip_blanks(text, at);
            // The outermost value is complete, so only blanks may have followed it.
            if (open.empty()) return at == text.size() ? JsonStatus::Ok : JsonStatus::Invalid;
            if (at >= text.size()) return JsonStatus::Invalid;
            JsonEntry& container = entries_[open.back()];
            const bool object = container.kind == JsonKind::Object;
            const char c = text[at];
            // Looked for before a comma is taken, not after, so [1,] is refused: its ] is then
            // read as a value.
            if (c == (object ? '}' : ']')) {
                ++at;
                container.end = static_cast<uint32_t>(at);
                // For [1,2] the array is entry 0 and its items are 1 and 2, so next becomes 3.
                container.next = static_cast<uint32_t>(entries_.size());
                open.pop_back();
                // The closed container is now a finished item of its parent, so a comma or the
                // parent's bracket must follow.
                opened = false;
                continue;
            }
            if (!opened) {
                if (c != ',') return JsonStatus::Invalid;
                ++at;
                skip_blanks(text, at);
            }
            // Has to come before the key's entry is added: that may move entries_ and leave
            // container dangling.
            ++container.count;
            if (object) {
                // The key, then its value.
                if (at >= text.size() || text[at] != '"') return JsonStatus::Invalid;
                const auto key_index = static_cast<uint32_t>(entries_.size());
                entries_.emplace_back();
                JsonEntry& key = entries_.back();
                key.begin = static_cast<uint32_t>(at);
                if (!read_string(text, at, key)) return JsonStatus::Invalid;
                key.end = static_cast<uint32_t>(at);
                key.next = key_index + 1;
                // Returns at once, so a repeated key is reported even if the text after it is
                // malformed.
                if (!is_new_key(static_cast<int>(open.size()), key.text)) {
                    return JsonStatus::DuplicateKey;
                }
                skip_blanks(text, at);
                if (at >= text.size() || text[at] != ':') return JsonStatus::Invalid;
                ++at;
            }
            break;
        }
    }
}

// Relies on each key's entry being followed directly by its value's. In {"a":[1,2],"b":3} the
// search for b starts at 1, jumps by the array's next to 5 and returns 6. The result 0 means not
// found; test it before passing it on, as 0 as an object is the root.
uint32_t JsonTape::member(uint32_t object, std::string_view key) const {
    if (object >= entries_.size() || entries_[object].kind != JsonKind::Object) return 0;
    uint32_t at = object + 1;
    for (uint32_t n = 0; n < entries_[object].count; ++n) {
        if (entries_[at].text == key) return at + 1;
        at = entries_[at + 1].next;
    }
    return 0;
}

// Call it only when the entries are no longer needed, as their texts may lie in the buffer freed
// here. Swapping with an empty object releases the memory, which clear() would keep.
void JsonTape::trim() {
    if (entries_.capacity() > kEntriesKept) std::vector<JsonEntry>().swap(entries_);
    if (unescaped_.capacity() > kBytesKept) std::string().swap(unescaped_);
    if (number_.capacity() > kBytesKept) std::string().swap(number_);
    // The sets hold views into a text that may be gone before the next read.
    for (auto& set : key_sets_) set.clear();
}

}  // namespace intake
