#include "service/http/client_address.h"
#include "service/http/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace http {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_trusted(const IpAddress& address, const std::vector<IpAddress>& trusted) {
    return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

}  // namespace

bool IpAddress::operator==(const IpAddress& other) const {
    return v4 == other.v4 && bytes == other.bytes;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    // The longest IPv6 text with an embedded IPv4 address is 45 characters.
    if (text.empty() || text.size() > 45) return std::nullopt;
    char buffer[46];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    IpAddress address;
    if (inet_pton(AF_INET, buffer, address.bytes.data()) == 1) {
        address.v4 = true;
        return address;
    }
    if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
    if (std::memcmp(address.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
        IpAddress mapped;
        mapped.v4 = true;
        std::memcpy(mapped.bytes.data(), address.bytes.data() + 12, 4);
        return mapped;
    }
    return address;
}

std::string ip_text(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text)) {
        return {};
    }
    return text;
}

std::string address_key(std::string_view address) {
    std::optional<IpAddress> parsed = parse_ip(address);
    if (!parsed) return std::string(address);
    if (parsed->v4) return ip_text(*parsed);
    std::fill(parsed->bytes.begin() + 8, parsed->bytes.end(), uint8_t{0});
    return ip_text(*parsed) + "/64";
}

std::string forwarded_client(const IpAddress& peer, const std::vector<std::string_view>& lines,
                             const std::vector<IpAddress>& trusted) {
    if (lines.empty() || !is_trusted(peer, trusted)) return ip_text(peer);
    // From the last entry of the last line backwards.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        std::string_view rest = *line;
        while (true) {
            const size_t comma = rest.rfind(',');
            const std::string_view entry =
                trim_blanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            const std::optional<IpAddress> address = parse_ip(entry);
            if (!address) return ip_text(peer);
            if (!is_trusted(*address, trusted)) return ip_text(*address);
            if (comma == std::string_view::npos) break;
            rest = rest.substr(0, comma);
        }
    }
    return ip_text(peer);
}

}  // namespace http
