// The service's public address (--public-url): the origin its customers and the agent reach,
// from which the customer's text names its pages and the plain-HTTP listener builds its
// redirects. Plain functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/cases/customer_text.h"

namespace cases {

// "https://host" or "https://host:port" (a DNS name, an IPv4 address or a bracketed IPv6
// address; port 1 to 65535), nothing else: no path (a single trailing '/' is dropped), query,
// fragment or user information. The origin as the service writes it (scheme and host in lower
// case), or nullopt when the text is not one.
std::optional<std::string> parse_public_url(std::string_view text);

// The customer's pages on that origin; both empty for an empty origin.
CustomerAddresses customer_addresses(const std::string& public_url);

// Where the plain-HTTP listener sends a request for `target` (its path and query as sent): the
// public origin followed by the path when the path begins with '/' and holds printable ASCII
// only, without '\'; otherwise the origin followed by "/". The query is dropped; the request's
// Host never counts.
std::string redirect_location(const std::string& public_url, std::string_view target);

}  // namespace cases
