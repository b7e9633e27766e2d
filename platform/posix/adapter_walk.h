// POSIX back end: the adapter table is the links of this process's network namespace, with
// their operational states and addresses. The rules that turn a link into a table entry take
// plain records so that tests can hand them any table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/network.h"

// The interface type number for a Linux hardware type (ARPHRD_*): loopback and tunnels map to
// the types the collector leaves out.
uint32_t if_type_of_hardware_type(uint32_t hardware_type);

struct LinkRecord {
    std::string name;
    uint32_t hardware_type = 0;   // ARPHRD_*
    bool operational_up = false;  // operational state IF_OPER_UP ("up"; not "unknown")
    bool has_address = false;     // an IPv4 or IPv6 address
};

// The table of these links in their order: NoData for none, else Ok after visiting each entry
// until visit returns false.
AdapterTableAnswer adapter_table_of(const std::vector<LinkRecord>& links,
                                    const AdapterVisitor& visit);
