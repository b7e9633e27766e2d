// Module 14-network: how many adapters the machine has and how many are up with an address.
#pragma once

#include <cstdint>
#include <functional>

#include "json/json_text.h"
#include "platform/network.h"

inline constexpr uint32_t kAdapterBufferBytes = 15360;
// A table larger than this is not read: the worker must stay small.
inline constexpr uint32_t kMaxAdapterBufferBytes = 131072;
inline constexpr uint32_t kMaxCountedAdapters = 128;

using AdapterTableReader = std::function<AdapterTableAnswer(uint32_t, const AdapterVisitor&)>;

// {"network":{...}} from reads of the adapter table; never empty text.
JsonFragment network_fragment(const AdapterTableReader& read_table);

// The collector: reads this machine's adapter table and returns its fragment.
JsonFragment collect_network();
