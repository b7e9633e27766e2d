// Client addresses as the limits see them: parsed without the network library, IPv6 addresses
// counted by their /64 (one customer line or one host gets a /64 or more, so counting single
// addresses would give it billions of tries), and the client behind a trusted proxy read from
// its X-Forwarded-For lines. Plain functions over texts; the sessions call them, the unit tests
// too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, as a dual-stack
// listener sees IPv4 peers) is held as the IPv4 address it maps.
struct IpAddress {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4: the first 4
    bool operator==(const IpAddress& other) const;
};
// Numeric addresses only ("192.0.2.1", "2001:db8::1"); nullopt for anything else, names
// and zone suffixes included.
std::optional<IpAddress> parse_ip(std::string_view text);
// The canonical text ("192.0.2.1", "2001:db8::1").
std::string ip_text(const IpAddress& address);

// The key under which the limits count an address: an IPv4 address itself, an IPv6 address
// as its /64 ("2001:db8:1:2::/64"). A text that is not an address is its own key.
std::string address_key(std::string_view address);

// The client's address: the peer, or, when the peer is a trusted proxy, the last address of
// the X-Forwarded-For lines (joined in order, as a list split over several lines is one list)
// that is not itself a trusted proxy. A proxy appends what it saw to what the client sent, so
// only the end of the list is the proxies' word. The peer when the list runs out or holds an
// entry that is not an address.
std::string forwarded_client(const IpAddress& peer, const std::vector<std::string_view>& lines,
                             const std::vector<IpAddress>& trusted);

}  // namespace http
