/*
 * Parses networks from text and decides whether a webhook may connect to an address. address_of
 * turns a socket address into an IpAddress, and admitted judges it: the allowed networks first,
 * then the fixed internal ranges. Both steps compare prefixes through contains and also look at
 * the IPv4 address that embedded_ipv4 finds inside an IPv6 one. The only state is the table of
 * internal ranges, built on first use.
 */
#include "service/webhooks/address_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "service/http/text.h"

namespace webhooks {

namespace {

// The ranges no webhook reaches without an allowance.
const std::vector<Network>& internal_ranges() {
    static const std::vector<Network> ranges = [] {
        std::vector<Network> out;
        for (const char* text :
             {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
              "172.16.0.0/12", "192.0.0.0/24", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4",
              "240.0.0.0/4", "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"}) {
            // Dereferenced without a check: an entry added to the list has to be one that
            // parse_network accepts, with zero host bits.
            out.push_back(*parse_network(text));
        }
        return out;
    }();
    return ranges;
}

IpAddress ipv4(const unsigned char* bytes) {
    IpAddress out;
    out.v4 = true;
    std::memcpy(out.bytes.data(), bytes, 4);
    return out;
}

bool in_any(const std::vector<Network>& networks, const IpAddress& address) {
    for (const Network& network : networks) {
        if (contains(network, address)) return true;
    }
    return false;
}

}  // namespace

std::optional<IpAddress> address_of(const sockaddr* address, socklen_t size) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET && size >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return ipv4(reinterpret_cast<const unsigned char*>(&in->sin_addr));
    }
    if (address->sa_family == AF_INET6 && size >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        // As the transport reads a peer: a mapped IPv4 address is the IPv4 address.
        const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
        // Goes through text so that http::parse_ip decides the form: parsed networks and socket
        // addresses are then held alike and can be compared.
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
        return http::parse_ip(text);
    }
    return std::nullopt;
}

std::optional<Network> parse_network(std::string_view text) {
    text = http::trim_blanks(text);
    const size_t slash = text.find('/');
    const auto base = http::parse_ip(text.substr(0, slash));
    if (!base) return std::nullopt;
    const int width = base->v4 ? 32 : 128;
    int prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        // from_chars takes a minus sign, hence the test for a negative prefix, and stops at the
        // first character that is no digit, hence the test that all was read: "8x" is refused.
        const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() ||
            prefix < 0 || prefix > width) {
            return std::nullopt;
        }
    }
    Network network{*base, prefix};
    // Host bits must be zero: "10.1.2.3/8" is more likely a slip than a network.
    for (int bit = prefix; bit < width; ++bit) {
        if (base->bytes[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
    }
    return network;
}

std::optional<std::vector<Network>> parse_networks(std::string_view text) {
    std::vector<Network> out;
    if (http::trim_blanks(text).empty()) return out;
    while (true) {
        const size_t comma = text.find(',');
        // A trailing comma leaves one more, empty, entry to parse; it is not skipped.
        const auto network = parse_network(text.substr(0, comma));
        if (!network) return std::nullopt;
        out.push_back(*network);
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

bool contains(const Network& network, const IpAddress& address) {
    if (network.base.v4 != address.v4) return false;
    int bits = network.prefix;
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
        const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((network.base.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
    }
    return true;
}

std::optional<IpAddress> embedded_ipv4(const IpAddress& address) {
    if (address.v4) return std::nullopt;
    const auto& b = address.bytes;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b.data(), mapped, 12) == 0 || std::memcmp(b.data(), nat64, 12) == 0) {
        return ipv4(b.data() + 12);
    }
    // 6to4 carries the IPv4 address right after its two prefix bytes: 2002:a00:1:: gives 10.0.0.1.
    if (b[0] == 0x20 && b[1] == 0x02) return ipv4(b.data() + 2);
    return std::nullopt;
}

bool is_internal(const IpAddress& address) {
    if (in_any(internal_ranges(), address)) return true;
    const auto inner = embedded_ipv4(address);
    return inner && in_any(internal_ranges(), *inner);
}

bool admitted(const IpAddress& address, const std::vector<Network>& allowed, bool tls) {
    const auto inner = embedded_ipv4(address);
    if (in_any(allowed, address) || (inner && in_any(allowed, *inner))) return true;
    return tls && !is_internal(address);
}

}  // namespace webhooks
