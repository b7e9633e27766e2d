#include "collectors/network.h"

namespace {

constexpr char kTableUnreadableFragment[] =
    "{\"network\":{\"connected\":null,\"adapter_count\":null,\"internet_tested\":false}}";

}  // namespace

JsonFragment network_fragment(const AdapterTableReader& read_table) {
    uint32_t adapters = 0;
    uint32_t active = 0;
    const AdapterVisitor count = [&](const AdapterEntry& adapter) {
        if (adapters >= kMaxCountedAdapters) return false;
        if (adapter.if_type == kIfTypeSoftwareLoopback || adapter.if_type == kIfTypeTunnel) {
            return true;
        }
        ++adapters;
        if (adapter.up && adapter.has_unicast) ++active;
        return adapters < kMaxCountedAdapters;
    };

    // Only the counts of the read that succeeded are kept.
    const auto read = [&](uint32_t buffer_bytes) {
        adapters = 0;
        active = 0;
        return read_table(buffer_bytes, count);
    };

    AdapterTableAnswer answer = read(kAdapterBufferBytes);
    if (answer.status == AdapterTableStatus::BufferOverflow) {
        // One retry with the size asked for; the table may grow again in between, and then
        // the collector gives up rather than chase it.
        if (answer.needed_bytes > kMaxAdapterBufferBytes) return kTableUnreadableFragment;
        answer = read(answer.needed_bytes);
    }
    if (answer.status == AdapterTableStatus::NoData) {
        adapters = 0;
        active = 0;
    } else if (answer.status != AdapterTableStatus::Ok) {
        return kTableUnreadableFragment;
    }

    JsonFragment out = "{\"network\":{\"connected\":";
    out += active > 0 ? "true" : "false";
    out += ",\"adapter_count\":";
    out += format_uint(adapters);
    out += ",\"active_adapters\":";
    out += format_uint(active);
    out += ",\"internet_tested\":false}}";
    return out;
}

JsonFragment collect_network() {
    return network_fragment(read_adapter_table);
}
