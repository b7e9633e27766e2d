/*
 * Makes event identifiers and checks their form. The time goes in high byte first, ahead of the
 * random bytes, and kDigits rises in ASCII order, so an identifier from a later millisecond sorts
 * later as text.
 */
#include "service/store/event_id.h"

#include <sodium.h>

namespace store {

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

std::string new_event_id(int64_t unix_milliseconds) {
    unsigned char bytes[16];
    const uint64_t time = static_cast<uint64_t>(unix_milliseconds) & ((uint64_t{1} << 48) - 1);
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(time >> (40 - 8 * i));
    randombytes_buf(bytes + 6, 10);
    // 128 bits as 26 digits of 5 bits, the first digit taking the top 3.
    std::string out(kEventIdPrefix);
    out.reserve(kEventIdPrefix.size() + 26);
    unsigned buffer = 0;
    int bits = 2;  // two leading zero bits make 130 = 26 × 5
    // With the two zero bits, a first byte of 0xFF gives ten bits and so the digits 7 and 31,
    // which is why valid_event_id refuses a first digit above '7'.
    for (unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kDigits[(buffer >> bits) & 31];
        }
    }
    return out;
}

bool valid_event_id(std::string_view id) {
    if (id.size() != kEventIdPrefix.size() + 26 ||
        id.substr(0, kEventIdPrefix.size()) != kEventIdPrefix) {
        return false;
    }
    const std::string_view digits = id.substr(kEventIdPrefix.size());
    if (digits[0] > '7') return false;
    for (char c : digits) {
        // Lower case fails here too, as kDigits holds capitals.
        if (std::string_view(kDigits).find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace store
