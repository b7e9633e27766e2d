// Processes: one snapshot of the process list with the working set of each process that may
// be opened. Raw entries only; the cap and the top list live with the processes collector.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "json/json_text.h"

struct ProcessEntry {
    // The executable's file name, no path, as the snapshot gives it.
    WideString name;
    // Current working set in bytes; absent when the process could not be opened or its
    // counters not read.
    std::optional<uint64_t> working_set_bytes;
};

enum class ProcessWalkEnd {
    SnapshotFailed,  // no snapshot; nothing was visited
    EndOfSnapshot,   // the snapshot had no further entry
    Failed,          // fetching an entry failed before the end
    EntriesLeft,     // visit returned false and the snapshot still had an entry
};

// Returns false to end the walk.
using ProcessVisitor = std::function<bool(const ProcessEntry&)>;

// Takes one snapshot and hands its entries to visit in snapshot order. After visit returns
// false the next entry is fetched once more, only to tell EntriesLeft from EndOfSnapshot.
ProcessWalkEnd walk_process_snapshot(const ProcessVisitor& visit);
