// Case identifiers and access tokens: made from the system's secure random source, the token
// kept only as its SHA-256 and compared in constant time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/store/store.h"

// Sets up libsodium once; false when the system's random source cannot be used.
bool initialise_credentials();

struct NewCredentials {
    std::string case_id;  // "QRT-C-" and 16 upper-case hex digits
    std::string token;    // 64 lower-case hex digits (32 random bytes); shown once, never stored
};
NewCredentials make_credentials();
// The form of a case identifier: "QRT-C-" and 16 upper-case hex digits. The one check of
// identifiers that come from outside (a payload, a URL).
bool valid_case_id(std::string_view id);

// The 32 raw bytes of the SHA-256 of bytes.
std::string sha256(std::string_view bytes);
std::string to_hex(std::string_view bytes);

// True when found is an open, unexpired case whose token hash matches token. The hash is
// compared in constant time, against a dummy hash when no case was found, so that the answer
// takes the same time whether the case exists or not.
bool case_accepts(const CaseRecord* found, std::string_view token, int64_t now);
