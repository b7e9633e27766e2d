// The console's sign-in rules as plain functions: password hashes, session and request
// tokens, the same-origin test, session expiry and the failed sign-in limits. No database,
// no sockets: the console's router and handlers call these and the unit tests call them directly.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace console {

// Passwords: at least this long, so that a guess per second per account and address, with
// the limits below, cannot get anywhere...
constexpr size_t kMinPasswordLength = 12;
// ...and at most this long, so that hashing a sent text costs what hashing a password does.
constexpr size_t kMaxPasswordLength = 256;

// Account names: 1 to 64 of a-z, 0-9, '.', '_' and '-', starting with a letter or digit.
bool valid_account_name(std::string_view name);
// Neither too short nor too long (in bytes), and valid UTF-8 without control characters.
bool acceptable_password(std::string_view password);

// Argon2id (libsodium's crypto_pwhash_str, interactive limits); empty when out of memory.
std::string hash_password(std::string_view password);
// True when password matches hash. Without an account a fixed dummy hash is checked, so
// that a missing account takes as long as a wrong password.
bool verify_password(const std::string* hash, std::string_view password);
// A password to hand out: 20 characters from an alphabet without look-alikes.
std::string generate_password();

// A session: 32 random bytes as 64 lower-case hex digits, the cookie's value. The server keeps
// only session_key(token): its SHA-256 in hex.
std::string new_session_token();
std::string session_key(std::string_view token);
// The per-session request token for state-changing requests: an HMAC of a fixed text under
// the session's own token, so that it need not be stored and cannot be made from the database.
std::string csrf_token_for(std::string_view session_token);
// Constant-time equality of two texts (false for different lengths).
bool tokens_equal(std::string_view a, std::string_view b);

// The value of one cookie in a Cookie header; nullopt when it is not there.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);
// The Set-Cookie value of a session (an empty token: the cookie removed).
std::string session_cookie(std::string_view token);

// Whether a state-changing request comes from the console's own pages. Sec-Fetch-Site, when
// the browser sends it, must be "same-origin"; Origin, when sent, must be https:// and this
// host (or http:// on a plain listener behind a proxy). A request with neither (a tool, not a
// browser) passes this test and still needs the session's request token.
bool same_origin(const std::optional<std::string>& origin,
                 const std::optional<std::string>& sec_fetch_site, std::string_view host, bool tls);

struct SessionLimits {
    int64_t idle_s = 1800;       // without a request this long, a session ends
    int64_t absolute_s = 43200;  // and in any case this long after the sign-in
};
bool session_alive(int64_t created_at, int64_t last_seen, int64_t now, const SessionLimits& limits);

struct SignInLimits {
    uint64_t free_failures = 3;  // failures before any wait
    int64_t max_delay_s = 60;    // the wait doubles per failure up to this
    uint64_t refuse_after = 10;  // failures of an address in the window after which it gets 429
    int64_t window_s = 900;      // failures older than this are forgotten
};

// The wait after a key's failures: none for the first free_failures, then 2, 4, 8 ... seconds
// up to max_delay_s.
int64_t failure_delay_s(uint64_t failures, const SignInLimits& limits);

// Failed sign-ins (and password changes) per client address, keyed by address_key so that an
// IPv6 /64 is one address. After free_failures, each further attempt has to wait 2, 4, 8 ...
// seconds (up to max_delay_s) after the last failure; after refuse_after failures the address
// is refused until the window ends. An attempt is reserved from its start to its outcome, so
// that attempts sent at once cannot pass the waits or the refusal: past the free ones, one
// attempt at a time.
class SignInLimiter {
  public:
    explicit SignInLimiter(SignInLimits limits) : limits_(limits) {}
    // Seconds until an attempt from this address may be tried; 0: it may now, and an attempt
    // is reserved, to be settled once.
    int64_t reserve(const std::string& address, int64_t now);
    // The reserved attempt's end: failed counts a failure; otherwise it is given back.
    void settle(const std::string& address, bool failed, int64_t now);

  private:
    struct Entry {
        int64_t window_start = 0;
        int64_t last_failure = 0;
        uint64_t failures = 0;
        uint64_t reserved = 0;
    };
    // Beyond this many tracked keys, finished windows without reservations are dropped.
    static constexpr size_t kMaxKeys = 100000;
    SignInLimits limits_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> addresses_;
};

// Failed sign-ins per account are never refused, so that nobody can lock an account out by
// failing on purpose: they are paced instead. One password check of an account runs at a
// time, and after free_failures each starts no earlier than the growing delay after the
// account's last failure; a right password then signs in. A success forgets the failures.
// Times in milliseconds of any steady clock.
class AccountPacing {
  public:
    explicit AccountPacing(SignInLimits limits) : limits_(limits) {}
    // Whether a check for the account may start at now_ms; when it may, it is marked in
    // flight. Otherwise not_before_ms says from when (INT64_MAX while one is in flight).
    bool try_start(const std::string& account, int64_t now_ms, int64_t& not_before_ms);
    // The check that try_start let go has ended.
    void finished(const std::string& account, bool failed, int64_t now_ms);

  private:
    struct Entry {
        int64_t window_start_ms = 0;
        int64_t last_failure_ms = 0;
        uint64_t failures = 0;
        bool in_flight = false;
    };
    static constexpr size_t kMaxKeys = 100000;
    SignInLimits limits_;
    std::unordered_map<std::string, Entry> accounts_;
};

}  // namespace console
