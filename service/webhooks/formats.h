// What one event looks like on the wire in each of an endpoint's formats: the event itself as
// JSON (`standard`), a chat message (`slack`, which chats with the same incoming-webhook form
// accept too) or a push notification (`ntfy`: the message as the body and a `Title` header).
// The chat and push forms are one line in the endpoint's language. Plain functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace webhooks {

enum class Format { standard, slack, ntfy };
enum class Language { es, en };

std::optional<Format> parse_format(std::string_view text);
std::string_view format_name(Format format);
std::optional<Language> parse_language(std::string_view text);
std::string_view language_name(Language language);

// An event as the sender reads it back: `data` holds only what may leave the service (never a
// case code or token, report bytes, a note, a password or a session).
struct EventMessage {
    std::string id;         // "evt_" and a ULID: the deliveries' webhook-id
    std::string type;       // "report.received", ...
    std::string timestamp;  // RFC 3339 UTC
    std::optional<int64_t> sequence;
    nlohmann::json data = nlohmann::json::object();
};

// Text from outside (a report, a receiver's answer) made safe to show: well-formed UTF-8 (a
// byte that begins no character becomes U+FFFD), controls and direction overrides a space
// (line ends and tabs kept unless one_line), at most max_characters characters and "…".
std::string readable_text(std::string_view text, size_t max_characters, bool one_line);

// The standard form: {"id", "type", "timestamp", "sequence" (when the event has one), "data"}.
std::string standard_body(const EventMessage& event);

// The one line a person reads: what happened, on which case, and the console's link when the
// event carries one. Text that came from a report is cut, kept to one line and stripped of
// control characters.
std::string message_line(const EventMessage& event, Language language);

// The short title of a push notification.
std::string message_title(const EventMessage& event, Language language);

struct Rendered {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the signature's
};

// The body and headers of a delivery of `event` in `format`.
Rendered render(const EventMessage& event, Format format, Language language);

}  // namespace webhooks
