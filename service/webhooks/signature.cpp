#include "service/webhooks/signature.h"

#include <sodium.h>

namespace webhooks {

namespace {

std::string base64(const unsigned char* bytes, size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

}  // namespace

std::string new_secret() {
    unsigned char key[kSecretBytes];
    randombytes_buf(key, sizeof key);
    std::string secret = std::string(kSecretPrefix) + base64(key, sizeof key);
    sodium_memzero(key, sizeof key);
    return secret;
}

std::optional<std::string> secret_key(std::string_view secret) {
    if (secret.substr(0, kSecretPrefix.size()) == kSecretPrefix) {
        secret.remove_prefix(kSecretPrefix.size());
    }
    std::string key(secret.size(), '\0');
    size_t size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), secret.data(),
                          secret.size(), nullptr, &size, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != secret.data() + secret.size() || size == 0) {
        sodium_memzero(key.data(), key.size());
        return std::nullopt;
    }
    key.resize(size);
    return key;
}

std::string sign(std::string_view key, std::string_view id, int64_t timestamp,
                 std::string_view body) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    const std::string stamp = std::to_string(timestamp);
    const auto add = [&state](std::string_view part) {
        crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                                      part.size());
    };
    add(id);
    add(".");
    add(stamp);
    add(".");
    add(body);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    sodium_memzero(&state, sizeof state);
    return "v1," + base64(mac, sizeof mac);
}

std::string signature_header(const std::vector<std::string>& keys, std::string_view id,
                             int64_t timestamp, std::string_view body) {
    std::string header;
    for (const std::string& key : keys) {
        if (!header.empty()) header += ' ';
        header += sign(key, id, timestamp, body);
    }
    return header;
}

}  // namespace webhooks
