#include "service/console/auth.h"

#include <sodium.h>

#include <algorithm>

#include "service/cases/credentials.h"

namespace console {

bool valid_account_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
    }
    return true;
}

namespace {

// Characters (code points) in valid UTF-8; -1 when the bytes are not valid UTF-8 or hold a
// control character.
long utf8_characters(std::string_view text) {
    long count = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t point = 0;
        if (c < 0x80) {
            length = 1;
            point = c;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            point = c & 0x07;
        } else {
            return -1;
        }
        if (i + length > text.size()) return -1;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return -1;
            point = (point << 6) | (next & 0x3F);
        }
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return -1;
        }
        if (point < 0x20 || point == 0x7F) return -1;
        i += length;
        ++count;
    }
    return count;
}

const std::string& dummy_password_hash() {
    static const std::string hash = hash_password("a password that no account has");
    return hash;
}

}  // namespace

bool acceptable_password(std::string_view password) {
    if (password.size() > kMaxPasswordLength) return false;
    const long characters = utf8_characters(password);
    return characters >= static_cast<long>(kMinPasswordLength);
}

std::string hash_password(std::string_view password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return {};
    }
    return hash;
}

bool verify_password(const std::string* hash, std::string_view password) {
    const std::string& checked = hash && !hash->empty() ? *hash : dummy_password_hash();
    const bool matches =
        crypto_pwhash_str_verify(checked.c_str(), password.data(), password.size()) == 0;
    return matches && hash != nullptr;
}

std::string generate_password() {
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string password;
    for (int i = 0; i < 20; ++i) {
        password += alphabet[randombytes_uniform(sizeof alphabet - 1)];
    }
    return password;
}

std::string new_session_token() {
    std::string raw(32, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string token = cases::to_hex(raw);
    sodium_memzero(raw.data(), raw.size());
    return token;
}

std::string session_key(std::string_view token) {
    return cases::to_hex(cases::sha256(token));
}

std::string csrf_token_for(std::string_view session_token) {
    static const char purpose[] = "vatreluxino console request token";
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(
        &state, reinterpret_cast<const unsigned char*>(session_token.data()), session_token.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(purpose),
                                  sizeof purpose - 1);
    crypto_auth_hmacsha256_final(&state, mac);
    return cases::to_hex(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t end = std::min(header.find(';'), header.size());
        std::string_view pair = header.substr(0, end);
        header = end < header.size() ? header.substr(end + 1) : std::string_view();
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        if (pair.substr(0, equals) == name) return std::string(pair.substr(equals + 1));
    }
    return std::nullopt;
}

std::string session_cookie(std::string_view token) {
    std::string cookie =
        "__Host-session=" + std::string(token) + "; Path=/; Secure; HttpOnly; SameSite=Strict";
    if (token.empty()) cookie += "; Max-Age=0";
    return cookie;
}

bool same_origin(const std::optional<std::string>& origin,
                 const std::optional<std::string>& sec_fetch_site, std::string_view host,
                 bool tls) {
    if (sec_fetch_site && *sec_fetch_site != "same-origin") return false;
    if (origin) {
        if (host.empty()) return false;
        // Behind a proxy on a plain loopback listener, the browser's side may be either.
        const std::string secure = "https://" + std::string(host);
        const std::string plain = "http://" + std::string(host);
        if (*origin != secure && (tls || *origin != plain)) return false;
    }
    return true;
}

bool session_alive(int64_t created_at, int64_t last_seen, int64_t now,
                   const SessionLimits& limits) {
    return now < created_at + limits.absolute_s && now < last_seen + limits.idle_s &&
           now >= created_at - 60;
}

int64_t failure_delay_s(uint64_t failures, const SignInLimits& limits) {
    if (failures < limits.free_failures) return 0;
    const uint64_t doublings = std::min<uint64_t>(failures - limits.free_failures + 1, 30);
    return std::min<int64_t>(int64_t{1} << doublings, limits.max_delay_s);
}

int64_t SignInLimiter::reserve(const std::string& address, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (addresses_.size() > kMaxKeys) {
        for (auto it = addresses_.begin(); it != addresses_.end();) {
            const bool over = now >= it->second.window_start + limits_.window_s;
            it = over && it->second.reserved == 0 ? addresses_.erase(it) : std::next(it);
        }
    }
    Entry& entry = addresses_[address];
    if (entry.failures > 0 && now >= entry.window_start + limits_.window_s) {
        entry.failures = 0;
        entry.last_failure = 0;
    }
    const uint64_t counted = entry.failures + entry.reserved;
    int64_t wait = 0;
    if (entry.failures >= limits_.refuse_after) {
        wait = entry.window_start + limits_.window_s - now;
    } else if (counted >= limits_.refuse_after) {
        wait = 1;  // attempts in flight may still succeed
    } else if (counted >= limits_.free_failures) {
        wait = std::max<int64_t>(
            0, entry.last_failure + failure_delay_s(entry.failures, limits_) - now);
        // Past the free attempts, one at a time.
        if (entry.reserved > 0) wait = std::max<int64_t>(wait, 1);
    }
    if (wait > 0) {
        if (entry.failures == 0 && entry.reserved == 0) addresses_.erase(address);
        return wait;
    }
    entry.reserved += 1;
    return 0;
}

void SignInLimiter::settle(const std::string& address, bool failed, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = addresses_.find(address);
    if (found == addresses_.end()) return;
    Entry& entry = found->second;
    if (entry.reserved > 0) entry.reserved -= 1;
    if (failed) {
        if (entry.failures == 0 || now >= entry.window_start + limits_.window_s) {
            entry.window_start = now;
            entry.failures = 0;
        }
        entry.failures += 1;
        entry.last_failure = now;
    }
    if (entry.failures == 0 && entry.reserved == 0) addresses_.erase(found);
}

bool AccountPacing::try_start(const std::string& account, int64_t now_ms, int64_t& not_before_ms) {
    if (accounts_.size() > kMaxKeys) {
        for (auto it = accounts_.begin(); it != accounts_.end();) {
            const bool over = now_ms >= it->second.window_start_ms + limits_.window_s * 1000;
            it = over && !it->second.in_flight ? accounts_.erase(it) : std::next(it);
        }
    }
    Entry& entry = accounts_[account];
    if (entry.in_flight) {
        not_before_ms = INT64_MAX;
        return false;
    }
    if (entry.failures > 0 && now_ms >= entry.window_start_ms + limits_.window_s * 1000) {
        entry.failures = 0;
    }
    const int64_t ready = entry.failures == 0 ? now_ms
                                              : entry.last_failure_ms +
                                                    failure_delay_s(entry.failures, limits_) * 1000;
    if (ready > now_ms) {
        not_before_ms = ready;
        return false;
    }
    entry.in_flight = true;
    return true;
}

void AccountPacing::finished(const std::string& account, bool failed, int64_t now_ms) {
    const auto found = accounts_.find(account);
    if (found == accounts_.end()) return;
    Entry& entry = found->second;
    entry.in_flight = false;
    if (!failed) {
        accounts_.erase(found);
        return;
    }
    if (entry.failures == 0 || now_ms >= entry.window_start_ms + limits_.window_s * 1000) {
        entry.window_start_ms = now_ms;
        entry.failures = 0;
    }
    entry.failures += 1;
    entry.last_failure_ms = now_ms;
}

}  // namespace console
