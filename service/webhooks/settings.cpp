/*
 * Turns command-line options and numeric limits into the settings a Sender is built from. Text
 * options are parsed and files opened first, and the first one refused ends the work with a
 * message for the operator. Only then are the limits copied over.
 */
#include "service/webhooks/settings.h"

#include <fstream>

#include "service/cases/public_url.h"
#include "service/webhooks/address_policy.h"
#include "service/webhooks/schedule.h"

namespace webhooks {

// On nullopt, error holds the reason; on success it is left untouched, so callers must test the
// result, not the text.
std::optional<SenderSettings> sender_settings(const http::Limits& limits,
                                              const WebhookOptions& options, std::string& error) {
    SenderSettings out;
    const auto allowed = parse_networks(options.allow_networks);
    if (!allowed) {
        error = "--webhook-allow-networks is a comma-separated list of networks (ADDRESS/BITS)";
        return std::nullopt;
    }
    const auto schedule = parse_schedule(limits.webhook_retry_schedule);
    if (!schedule) {
        error =
            "--webhook-retry-schedule is a comma-separated list of waits, each a whole "
            "number and s, m, h or d, none over 24 h";
        return std::nullopt;
    }
    if (!options.ca_file.empty() && !std::ifstream(options.ca_file)) {
        error = "--webhook-ca-file cannot be read: " + options.ca_file;
        return std::nullopt;
    }
    if (!options.console_url.empty()) {
        const auto origin = cases::parse_public_url(options.console_url);
        if (!origin) {
            error = "--console-url must be https://HOST or https://HOST:PORT";
            return std::nullopt;
        }
        out.console_url = *origin;
    }
    // Naming no key file is accepted: key stays empty and the sender's reload() holds the
    // endpoints, sending nothing.
    if (!options.secret_key_file.empty()) {
        KeyFile key = read_key_file(options.secret_key_file);
        if (!key.key) {
            error = key.error;
            return std::nullopt;
        }
        out.key = key.key;
    }
    // Fields not set here keep their defaults, such as reload_interval_ms at 5000.
    out.transfer.timeout_seconds = static_cast<long>(limits.webhook_timeout_s);
    out.transfer.ca_file = options.ca_file;
    out.transfer.allowed = *allowed;
    out.limits.schedule = *schedule;
    out.limits.probe_interval_s = static_cast<int64_t>(limits.webhook_probe_interval_s);
    out.limits.disable_after_s = static_cast<int64_t>(limits.webhook_disable_after_s);
    out.max_waiting = static_cast<int64_t>(limits.webhook_max_waiting);
    out.event_days = static_cast<int64_t>(limits.event_days);
    return out;
}

}  // namespace webhooks
