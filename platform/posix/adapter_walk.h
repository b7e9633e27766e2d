// POSIX back end: the adapter table is /sys/class/net, with the addresses from getifaddrs.
// The reader takes a root directory ("" on a live system) so that tests can point it at a
// fixture tree.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/network.h"

// The interface type number for a Linux hardware type (ARPHRD_*): loopback and tunnels map to
// the types the collector leaves out.
uint32_t if_type_of_hardware_type(uint32_t hardware_type);

// The interfaces of root/sys/class/net in byte order; with_address names the interfaces that
// have an IPv4 or IPv6 address.
AdapterTableAnswer read_adapter_table_at(const std::string& root,
                                         const std::set<std::string>& with_address,
                                         const AdapterVisitor& visit);
