// What `serve` is told about webhooks, checked once at start into the sender's settings.
#pragma once

#include <optional>
#include <string>

#include "service/http/settings.h"
#include "service/webhooks/sender.h"

namespace webhooks {

struct WebhookOptions {
    // The key file that opens the endpoints' URLs and secrets; empty: none, and deliveries
    // are held while endpoints exist.
    std::string secret_key_file;
    // Networks (CIDR,...) an endpoint may reach although internal, and the only ones it may
    // reach over plain http.
    std::string allow_networks;
    // A private CA (PEM) besides the system's roots.
    std::string ca_file;
    // "https://HOST[:PORT]" of the console, for the links in events; empty: no links.
    std::string console_url;
};

// The sender's settings, or nullopt with `error` naming the option that is refused.
std::optional<SenderSettings> sender_settings(const http::Limits& limits,
                                              const WebhookOptions& options, std::string& error);

}  // namespace webhooks
