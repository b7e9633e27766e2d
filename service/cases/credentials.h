// Case identifiers and access tokens: made from the system's secure random source, the token
// kept only as its SHA-256 and compared in constant time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/store/store.h"

namespace cases {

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
bool case_accepts(const store::CaseRecord* found, std::string_view token, int64_t now);

// Whether the token is the case's, compared in constant time; against a dummy hash when no case
// was found, so that an unknown case costs the same work as a wrong token.
bool token_matches(const store::CaseRecord* found, std::string_view token);

// The end of a case's use for submissions: the earlier of its closing and its expiry once
// passed; nullopt while it takes reports.
std::optional<int64_t> case_ended_at(const store::CaseRecord& record, int64_t now);

// True when found's token hash matches token and the case takes reports or ended less than
// viewing_s seconds ago: what the customer's page may read. The same constant-time comparison
// as case_accepts, against a dummy hash when no case was found.
bool case_viewable(const store::CaseRecord* found, std::string_view token, int64_t now,
                   int64_t viewing_s);

}  // namespace cases
