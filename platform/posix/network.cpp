// POSIX back end: the adapter table of this process's own network namespace. Every link and
// every address from getifaddrs, each link's operational state from one netlink dump of the
// links; /sys/class/net is not read, as it shows the namespace its sysfs was mounted from.
#include "platform/network.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/posix/adapter_walk.h"
#include "platform/posix/unique_fd.h"

namespace {

constexpr uint32_t kHardwareEther = 1;            // ARPHRD_ETHER
constexpr uint32_t kHardwareLoopback = 772;       // ARPHRD_LOOPBACK
constexpr uint32_t kHardwareIeee80211 = 801;      // ARPHRD_IEEE80211
constexpr uint32_t kHardwareTunnels[] = {768,     // ARPHRD_TUNNEL (ipip)
                                         769,     // ARPHRD_TUNNEL6
                                         776,     // ARPHRD_SIT
                                         778,     // ARPHRD_IPGRE
                                         65534};  // ARPHRD_NONE: tun, wireguard

// IF_OPER_UP of <linux/if.h>, which cannot be included beside the C library's network headers.
constexpr uint8_t kOperationalStateUp = 6;

// The size netlink's own documentation asks a dump reader to offer, so that no message is cut.
constexpr size_t kNetlinkBufferBytes = 65536;
// A dump of a few thousand links takes a few hundred reads; a kernel that never says "done"
// is given up on.
constexpr int kMaxNetlinkReads = 4096;

// Operational state (IF_OPER_*) by interface index, from one RTM_GETLINK dump.
std::optional<std::map<int, uint8_t>> link_operational_states() {
    UniqueFd socket_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket_fd.valid()) return std::nullopt;
    struct {
        struct nlmsghdr header;
        struct ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    struct sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket_fd.get(), &request, sizeof request, 0,
                 reinterpret_cast<const struct sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }

    std::map<int, uint8_t> states;
    std::vector<uint32_t> buffer(kNetlinkBufferBytes / sizeof(uint32_t));  // aligned for headers
    for (int reads = 0; reads < kMaxNetlinkReads; ++reads) {
        ssize_t received;
        do {
            received = ::recv(socket_fd.get(), buffer.data(), kNetlinkBufferBytes, 0);
        } while (received < 0 && errno == EINTR);
        if (received <= 0) return std::nullopt;
        int left = static_cast<int>(received);
        for (auto* message = reinterpret_cast<struct nlmsghdr*>(buffer.data());
             NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) return states;
            if (message->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (message->nlmsg_type != RTM_NEWLINK ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) {
                continue;
            }
            const auto* info = static_cast<const struct ifinfomsg*>(NLMSG_DATA(message));
            int attributes_left =
                static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg)));
            for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, attributes_left);
                 attribute = RTA_NEXT(attribute, attributes_left)) {
                if (attribute->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(attribute) >= 1) {
                    states[info->ifi_index] = *static_cast<const uint8_t*>(RTA_DATA(attribute));
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace

uint32_t if_type_of_hardware_type(uint32_t hardware_type) {
    if (hardware_type == kHardwareLoopback) return kIfTypeSoftwareLoopback;
    for (uint32_t tunnel : kHardwareTunnels) {
        if (hardware_type == tunnel) return kIfTypeTunnel;
    }
    if (hardware_type == kHardwareEther) return kIfTypeEthernet;
    if (hardware_type == kHardwareIeee80211) return kIfTypeIeee80211;
    return kIfTypeOther;
}

AdapterTableAnswer adapter_table_of(const std::vector<LinkRecord>& links,
                                    const AdapterVisitor& visit) {
    if (links.empty()) return {AdapterTableStatus::NoData, 0};
    for (const LinkRecord& link : links) {
        AdapterEntry entry;
        entry.if_type = if_type_of_hardware_type(link.hardware_type);
        entry.up = link.operational_up;
        entry.has_unicast = link.has_address;
        if (!visit(entry)) break;
    }
    return {AdapterTableStatus::Ok, 0};
}

AdapterTableAnswer read_adapter_table(uint32_t /*buffer_bytes*/, const AdapterVisitor& visit) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {AdapterTableStatus::Failed, 0};
    const std::unique_ptr<struct ifaddrs, decltype(&::freeifaddrs)> owner(list, ::freeifaddrs);
    const auto states = link_operational_states();
    if (!states) return {AdapterTableStatus::Failed, 0};

    // One packet entry per link, in the kernel's order, then the addresses by link name.
    std::vector<LinkRecord> links;
    std::set<std::string> with_address;
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET || family == AF_INET6) with_address.insert(entry->ifa_name);
        if (family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
        LinkRecord record;
        record.name = entry->ifa_name;
        record.hardware_type = link->sll_hatype;
        const auto state = states->find(link->sll_ifindex);
        // A link that came after the dump has no state yet: not up.
        record.operational_up = state != states->end() && state->second == kOperationalStateUp;
        links.push_back(std::move(record));
    }
    for (LinkRecord& link : links) link.has_address = with_address.count(link.name) != 0;
    return adapter_table_of(links, visit);
}
