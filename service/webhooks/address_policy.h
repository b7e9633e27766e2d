// Which addresses a webhook may connect to. The service sits inside a repair shop's network,
// so a configured URL must never reach an internal host unless an administrator allowed its
// network: loopback, private, link-local, shared, benchmarking, multicast and reserved ranges
// are refused, also when an IPv4 address hides inside an IPv6 one (mapped, NAT64, 6to4).
// Plain HTTP is admitted only to an allowed network. Plain functions, no I/O.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/client_address.h"

namespace webhooks {

// The transport's address: an IPv4-mapped IPv6 address is held as the IPv4 address.
using http::IpAddress;

struct Network {
    IpAddress base;
    int prefix = 0;  // bits
};

// The address of a socket address of family AF_INET or AF_INET6, else nullopt.
std::optional<IpAddress> address_of(const sockaddr* address, socklen_t size);

// "ADDRESS/BITS" or a bare address (all of its bits); host bits must be zero.
std::optional<Network> parse_network(std::string_view text);

// A comma-separated list of networks (blanks around each allowed, an empty text an empty
// list), or nullopt naming nothing when one entry is not a network.
std::optional<std::vector<Network>> parse_networks(std::string_view text);

bool contains(const Network& network, const IpAddress& address);

// The IPv4 address inside an IPv6 one: IPv4-mapped (::ffff:0:0/96), the NAT64 prefix
// (64:ff9b::/96) or 6to4 (2002::/16).
std::optional<IpAddress> embedded_ipv4(const IpAddress& address);

// True when the address, or the IPv4 address inside it, is in a range no webhook may reach.
bool is_internal(const IpAddress& address);

// Whether a connection to `address` is admitted: an address in an allowed network always is;
// otherwise only over TLS and only when it is not internal.
bool admitted(const IpAddress& address, const std::vector<Network>& allowed, bool tls);

}  // namespace webhooks
