// Signing a delivery the way receivers of signed webhooks check it: an HMAC-SHA256 of
// "<id>.<timestamp>.<body>" under the endpoint's secret, sent as "v1,<base64>" in the
// `webhook-signature` header beside `webhook-id` and `webhook-timestamp`. Plain functions,
// no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webhooks {

// "whsec_" followed by the standard base64 of the key bytes.
inline constexpr std::string_view kSecretPrefix = "whsec_";
// Bytes of a secret the service makes.
inline constexpr size_t kSecretBytes = 32;

// A fresh secret: kSecretPrefix and the base64 of kSecretBytes random bytes.
std::string new_secret();

// The key bytes of a secret's text (with or without its prefix), or nullopt when the text is
// not base64 or holds no byte.
std::optional<std::string> secret_key(std::string_view secret);

// One signature, "v1,<base64 of HMAC-SHA256(key, id "." timestamp "." body)>".
std::string sign(std::string_view key, std::string_view id, int64_t timestamp,
                 std::string_view body);

// The `webhook-signature` header's value: one signature per key, separated by a space (two
// while a rotation overlaps, the newest first).
std::string signature_header(const std::vector<std::string>& keys, std::string_view id,
                             int64_t timestamp, std::string_view body);

}  // namespace webhooks
