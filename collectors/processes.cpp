#include "collectors/processes.h"

#include <algorithm>
#include <vector>

#include "collectors/listed_name.h"

namespace {

constexpr char kSnapshotFailedFragment[] =
    "{\"processes\":{\"count\":null,\"measured\":0,\"complete\":false,\"top_memory\":[]}}";

constexpr double kBytesPerMib = 1048576.0;

struct TopEntry {
    WideString name;
    uint64_t working_set_bytes = 0;
};

}  // namespace

JsonFragment processes_fragment(const ProcessWalk& walk) {
    uint32_t visited = 0;
    uint32_t measured = 0;
    // Largest first; one more than the top while an entry is being placed.
    std::vector<TopEntry> top;
    top.reserve(kTopProcesses + 1);
    const ProcessWalkEnd end = walk([&](const ProcessEntry& process) {
        if (visited >= kMaxVisitedProcesses) return false;
        if (process.working_set_bytes) {
            const uint64_t bytes = *process.working_set_bytes;
            // After every entry of the same size: among equals, the one met first stays ahead.
            const auto place = std::upper_bound(top.begin(), top.end(), bytes,
                                                [](uint64_t value, const TopEntry& entry) {
                                                    return value > entry.working_set_bytes;
                                                });
            top.insert(place, TopEntry{listed_name(process.name), bytes});
            if (top.size() > kTopProcesses) top.pop_back();
            ++measured;
        }
        ++visited;
        return visited < kMaxVisitedProcesses;
    });
    if (end == ProcessWalkEnd::SnapshotFailed) return kSnapshotFailedFragment;

    JsonFragment out = "{\"processes\":{\"count\":";
    out += format_uint(visited);
    out += ",\"measured\":";
    out += format_uint(measured);
    out += ",\"complete\":";
    out += end == ProcessWalkEnd::EndOfSnapshot ? "true" : "false";
    out += ",\"top_memory\":[";
    for (size_t i = 0; i < top.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"name\":";
        out += json_quote(to_utf8(top[i].name));
        out += ",\"working_set_mb\":";
        out += format_fixed2(static_cast<double>(top[i].working_set_bytes) / kBytesPerMib);
        out += '}';
    }
    out += "]}}";
    return out;
}

JsonFragment collect_processes() {
    return processes_fragment(walk_process_snapshot);
}
