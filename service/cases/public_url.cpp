#include "service/cases/public_url.h"

#include <algorithm>

namespace cases {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool hex_digit(char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A DNS name (labels of letters, digits and '-', neither first nor last) or a dotted IPv4
// address (which has the same form).
bool dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    size_t start = 0;
    while (start <= host.size()) {
        const size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            if (!letter(c) && !digit(c) && c != '-') return false;
        }
        start = dot + 1;
    }
    return true;
}

// "[...]" with hex digits, ':' and '.' inside (an IPv6 address, perhaps ending in IPv4 form).
bool bracketed_ipv6(std::string_view host) {
    if (host.size() < 4 || host.size() > 47 || host.front() != '[' || host.back() != ']') {
        return false;
    }
    size_t colons = 0;
    for (char c : host.substr(1, host.size() - 2)) {
        if (c == ':') {
            ++colons;
        } else if (!hex_digit(c) && c != '.') {
            return false;
        }
    }
    return colons >= 2;
}

bool port_number(std::string_view port) {
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    unsigned value = 0;
    for (char c : port) {
        if (!digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::string> parse_public_url(std::string_view text) {
    constexpr std::string_view kScheme = "https://";
    if (text.size() <= kScheme.size() || text.size() > 300) return std::nullopt;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        if (lower(text[i]) != kScheme[i]) return std::nullopt;
    }
    std::string_view authority = text.substr(kScheme.size());
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    // Only the host and the port may follow: every character of a path, query, fragment or
    // user information is refused here.
    for (char c : authority) {
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return std::nullopt;
    }
    std::string_view host = authority;
    std::string_view port;
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!port_number(port)) return std::nullopt;
    }
    if (!dns_name(host) && !bracketed_ipv6(host)) return std::nullopt;
    std::string origin(kScheme);
    for (char c : host) origin += lower(c);
    if (!port.empty()) origin += ":" + std::string(port);
    return origin;
}

CustomerAddresses customer_addresses(const std::string& public_url) {
    if (public_url.empty()) return {};
    return {public_url + "/descargas", public_url + "/diagnostico"};
}

std::string redirect_location(const std::string& public_url, std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    bool plain = !path.empty() && path.front() == '/';
    for (char c : path) {
        if (c < 0x21 || c > 0x7e || c == '\\') plain = false;
    }
    return public_url + (plain ? std::string(path) : std::string("/"));
}

}  // namespace cases
