// Network: the adapter table. Raw entries only; which adapters count, the cap and the buffer
// rules live with the network collector.
#pragma once

#include <cstdint>
#include <functional>

// Interface types (IANA ifType numbers, as IP_ADAPTER_ADDRESSES.IfType carries them).
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kIfTypeIeee80211 = 71;
inline constexpr uint32_t kIfTypeTunnel = 131;

struct AdapterEntry {
    uint32_t if_type = kIfTypeOther;
    bool up = false;           // operational status is up
    bool has_unicast = false;  // at least one unicast address
};

enum class AdapterTableStatus {
    Ok,              // the table was read and walked
    BufferOverflow,  // the buffer was too small; needed_bytes is the size asked for
    NoData,          // there are no adapters
    Failed,          // any other failure
};

struct AdapterTableAnswer {
    AdapterTableStatus status = AdapterTableStatus::Failed;
    uint32_t needed_bytes = 0;
};

// Returns false to end the walk.
using AdapterVisitor = std::function<bool(const AdapterEntry&)>;

// Reads the adapter table into a buffer of buffer_bytes (the POSIX back end has no buffer and
// ignores the size) and, when it was read, hands its entries to visit in table order until
// there are no more or visit returns false.
AdapterTableAnswer read_adapter_table(uint32_t buffer_bytes, const AdapterVisitor& visit);
