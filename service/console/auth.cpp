#include "service/console/auth.h"

#include <sodium.h>

#include <algorithm>

#include "service/cases/credentials.h"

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
    std::string token = to_hex(raw);
    sodium_memzero(raw.data(), raw.size());
    return token;
}

std::string session_key(std::string_view token) {
    return to_hex(sha256(token));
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
    return to_hex(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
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

int64_t SignInLimiter::wait_of(const std::unordered_map<std::string, Entry>& table,
                               const std::string& key, int64_t now) const {
    const auto found = table.find(key);
    if (found == table.end()) return 0;
    const Entry& entry = found->second;
    const int64_t window_end = entry.window_start + limits_.window_s;
    if (now >= window_end) return 0;
    if (entry.failures >= limits_.refuse_after) return window_end - now;
    if (entry.failures < limits_.free_failures) return 0;
    const uint64_t doublings = std::min<uint64_t>(entry.failures - limits_.free_failures + 1, 30);
    const int64_t delay = std::min<int64_t>(int64_t{1} << doublings, limits_.max_delay_s);
    return std::max<int64_t>(0, entry.last_failure + delay - now);
}

void SignInLimiter::count(std::unordered_map<std::string, Entry>& table, const std::string& key,
                          int64_t now) {
    if (table.size() > kMaxKeys) {
        for (auto it = table.begin(); it != table.end();) {
            it =
                now >= it->second.window_start + limits_.window_s ? table.erase(it) : std::next(it);
        }
    }
    Entry& entry = table[key];
    if (entry.failures == 0 || now >= entry.window_start + limits_.window_s) {
        entry.window_start = now;
        entry.failures = 0;
    }
    entry.failures += 1;
    entry.last_failure = now;
}

int64_t SignInLimiter::wait_for(const std::string& account, const std::string& address,
                                int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::max(wait_of(accounts_, account, now), wait_of(addresses_, address, now));
}

void SignInLimiter::record_failure(const std::string& account, const std::string& address,
                                   int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    count(accounts_, account, now);
    count(addresses_, address, now);
}

void SignInLimiter::record_success(const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_.erase(account);
}
