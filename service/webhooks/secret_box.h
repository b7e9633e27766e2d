// The key that encrypts what an endpoint holds secret (its signing secrets and its URL, which
// for a chat is a credential): XChaCha20-Poly1305 with a random nonce per value and the
// endpoint's id as associated data, so that a value copied to another row does not open.
// The key lives in a file of its own, readable by the service's user only, never in the
// database.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace webhooks {

struct SecretKey {
    std::array<unsigned char, 32> bytes{};
    SecretKey() = default;
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();
};

struct KeyFile {
    std::optional<SecretKey> key;
    std::string error;  // why there is no key, for the operator
};

// Reads a key file: one line, the base64 of 32 bytes. Refused when it is not a regular file,
// when its group or others may read or write it, or when its text is not a key.
KeyFile read_key_file(const std::string& path);

// Makes a new key file (mode 0600; never over an existing file). Empty on success, else why.
std::string write_new_key_file(const std::string& path);

// nonce || ciphertext || tag of `plain`.
std::string seal(const SecretKey& key, std::string_view plain, std::string_view associated);

// The plain text of a sealed value, or nullopt when it was not sealed under this key and
// associated data.
std::optional<std::string> unseal(const SecretKey& key, std::string_view sealed,
                                  std::string_view associated);

}  // namespace webhooks
