// Storage: the fixed local volumes, their free space, and what the storage driver says about
// the disk that holds each one. Raw answers only; the rules that turn them into report text
// live with the storage collector.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "json/json_text.h"

// Bus numbers as the storage driver reports them (STORAGE_BUS_TYPE).
inline constexpr uint32_t kBusTypeUnknown = 0;
inline constexpr uint32_t kBusTypeSata = 11;
inline constexpr uint32_t kBusTypeSd = 12;
inline constexpr uint32_t kBusTypeMmc = 13;
inline constexpr uint32_t kBusTypeNvme = 17;

// Sizes of the two answers: the device descriptor up to and including its bus type field, and
// the whole seek-penalty descriptor. A shorter answer does not hold the field.
inline constexpr uint32_t kDeviceDescriptorBytes = 40;
inline constexpr uint32_t kSeekPenaltyDescriptorBytes = 12;

// One answer of the storage driver: whether the query succeeded, how many bytes it returned,
// and the field of interest read from the zero-filled answer buffer (the bus type, or
// IncursSeekPenalty).
struct StorageAnswer {
    bool succeeded = false;
    uint32_t bytes_returned = 0;
    uint32_t value = 0;
};

struct FreeSpace {
    uint64_t available_bytes = 0;  // free space the calling user may use (quotas apply)
    uint64_t total_bytes = 0;
};

struct FixedVolume {
    // The drive root ("C:\") on Windows, the mount point on POSIX; the report lists its first
    // 40 UTF-16 units, as it does every name in a list.
    WideString root;
    // Absent when the free-space query failed.
    std::optional<FreeSpace> space;
    // The two driver queries on the volume's device, made only when called; both empty when
    // the device could not be opened.
    std::function<StorageAnswer()> query_bus_type;
    std::function<StorageAnswer()> query_seek_penalty;
};

// Returns false to end the walk.
using FixedVolumeVisitor = std::function<bool(const FixedVolume&)>;

// Hands each fixed local volume of this machine to visit, in drive-letter order (POSIX: mount
// points in byte order), until there are no more or visit returns false. The device of a
// volume is open only while visit runs.
void walk_fixed_volumes(const FixedVolumeVisitor& visit);
