/*
 * Draws case identifiers and tokens, hashes tokens, and decides from a stored record whether a
 * presented token still gives access. case_accepts and case_viewable both go through token_matches
 * and then apply their own time limit. initialise_credentials has to succeed before the other
 * functions are used, because the random source and the dummy hash depend on it.
 */
#include "service/cases/credentials.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <sodium.h>

namespace cases {

using store::CaseRecord;

namespace {

// Each byte gives two digits, high half first: 0x3A becomes "3a" with lower-case digits. The raw
// bytes are wiped because freeing a string does not clear it.
std::string random_hex(size_t bytes, const char* digits) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char byte : raw) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    sodium_memzero(raw.data(), raw.size());
    return hex;
}

// A hash no token has: random bytes chosen at start.
const std::string& dummy_hash() {
    static const std::string hash = [] {
        std::string bytes(crypto_hash_sha256_BYTES, '\0');
        randombytes_buf(bytes.data(), bytes.size());
        return bytes;
    }();
    return hash;
}

}  // namespace

// sodium_init returns 1 when it has already run, so only a negative result is a failure. Drawing
// the dummy hash here spares the first unknown case that extra work.
bool initialise_credentials() {
    if (sodium_init() < 0) return false;
    dummy_hash();
    return true;
}

NewCredentials make_credentials() {
    NewCredentials made;
    made.case_id = "QRT-C-" + random_hex(8, "0123456789ABCDEF");
    made.token = random_hex(32, "0123456789abcdef");
    return made;
}

bool valid_case_id(std::string_view id) {
    // 22 is the 6-character prefix plus 16 digits.
    if (id.size() != 22 || id.substr(0, 6) != "QRT-C-") return false;
    for (const char c : id.substr(6)) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// OpenSSL's SHA-256 uses the processor's SHA or vector instructions where it has them: about
// four times faster than libsodium's portable code on a 20 KiB report. The implementation is
// looked up once, not by name at every call.
std::string sha256(std::string_view bytes) {
    static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::string digest(crypto_hash_sha256_BYTES, '\0');
    unsigned int size = 0;
    if (kSha256 == nullptr ||
        EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()),
                   &size, kSha256, nullptr) != 1 ||
        size != digest.size()) {
        std::abort();  // SHA-256 in the build's own OpenSSL: a fault of the installation
    }
    return digest;
}

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// A stored hash of the wrong length counts as no case, since sodium_memcmp reads the same number
// of bytes from both sides. The single & makes the comparison run even when usable is already
// false.
bool token_matches(const CaseRecord* found, std::string_view token) {
    const std::string presented = sha256(token);
    const bool usable = found != nullptr && found->token_sha256.size() == presented.size();
    const std::string& expected = usable ? found->token_sha256 : dummy_hash();
    return usable & (sodium_memcmp(presented.data(), expected.data(), presented.size()) == 0);
}

bool case_accepts(const CaseRecord* found, std::string_view token, int64_t now) {
    const bool matches = token_matches(found, token);
    // The expiry second itself is too late: with expires_at 1000, 999 is accepted and 1000 is not.
    // Without an expiry only the state counts.
    const bool open = found != nullptr && found->state == store::CaseState::Open &&
                      (!found->expires_at || now < *found->expires_at);
    return matches & open;
}

// A case closed at 500 that expired at 300 ended at 300; one closed at 200 with the same expiry
// ended at 200. A closed record without a closing time falls back to its creation time.
std::optional<int64_t> case_ended_at(const CaseRecord& record, int64_t now) {
    std::optional<int64_t> ended;
    if (record.state == store::CaseState::Closed)
        ended = record.closed_at.value_or(record.created_at);
    if (record.expires_at && now >= *record.expires_at && (!ended || *record.expires_at < *ended)) {
        ended = record.expires_at;
    }
    return ended;
}

bool case_viewable(const CaseRecord* found, std::string_view token, int64_t now,
                   int64_t viewing_s) {
    const bool matches = token_matches(found, token);
    bool readable = false;
    if (found != nullptr) {
        const std::optional<int64_t> ended = case_ended_at(*found, now);
        // Ended at 1000 with viewing_s 60, a case is readable up to 1059.
        readable = !ended || now < *ended + viewing_s;
    }
    return matches & readable;
}

}  // namespace cases
