// POSIX back end: the adapter table from sysfs and getifaddrs.
#include "platform/network.h"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <memory>

#include "platform/posix/adapter_walk.h"
#include "platform/posix/text_files.h"

namespace {

constexpr uint32_t kHardwareEther = 1;            // ARPHRD_ETHER
constexpr uint32_t kHardwareLoopback = 772;       // ARPHRD_LOOPBACK
constexpr uint32_t kHardwareIeee80211 = 801;      // ARPHRD_IEEE80211
constexpr uint32_t kHardwareTunnels[] = {768,     // ARPHRD_TUNNEL (ipip)
                                         769,     // ARPHRD_TUNNEL6
                                         776,     // ARPHRD_SIT
                                         778,     // ARPHRD_IPGRE
                                         65534};  // ARPHRD_NONE: tun, wireguard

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

AdapterTableAnswer read_adapter_table_at(const std::string& root,
                                         const std::set<std::string>& with_address,
                                         const AdapterVisitor& visit) {
    const std::string net = root + "/sys/class/net/";
    const DirectoryListing listing = list_directory(net);
    if (listing.error != 0) return {AdapterTableStatus::Failed, 0};
    if (listing.names.empty()) return {AdapterTableStatus::NoData, 0};
    for (const std::string& name : listing.names) {
        const auto type_text = read_text_file(net + name + "/type", 64);
        // An interface that went away since the listing is no longer in the table.
        if (!type_text) continue;
        const auto hardware_type = parse_decimal(without_trailing_space(*type_text));
        AdapterEntry entry;
        entry.if_type = hardware_type && *hardware_type <= UINT32_MAX
                            ? if_type_of_hardware_type(static_cast<uint32_t>(*hardware_type))
                            : kIfTypeOther;
        const auto state = read_text_file(net + name + "/operstate", 64);
        entry.up = state && without_trailing_space(*state) == "up";
        entry.has_unicast = with_address.count(name) != 0;
        if (!visit(entry)) break;
    }
    return {AdapterTableStatus::Ok, 0};
}

AdapterTableAnswer read_adapter_table(uint32_t /*buffer_bytes*/, const AdapterVisitor& visit) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {AdapterTableStatus::Failed, 0};
    const std::unique_ptr<struct ifaddrs, decltype(&::freeifaddrs)> owner(list, ::freeifaddrs);
    std::set<std::string> with_address;
    for (const struct ifaddrs* address = list; address != nullptr; address = address->ifa_next) {
        if (address->ifa_addr == nullptr || address->ifa_name == nullptr) continue;
        const int family = address->ifa_addr->sa_family;
        if (family == AF_INET || family == AF_INET6) with_address.insert(address->ifa_name);
    }
    return read_adapter_table_at("", with_address, visit);
}
