#include "collectors/storage.h"

#include <string_view>

#include "collectors/listed_name.h"

namespace {

constexpr double kBytesPerGib = 1073741824.0;

struct MediumKind {
    std::string_view type = "UNKNOWN";
    std::string_view bus = "UNKNOWN";
    std::string_view type_source = "bus_or_unknown";
};

// The bus decides the kind for NVMe and SD/MMC devices; for the rest the seek-penalty answer
// does, when the driver gives one.
MediumKind medium_kind(const FixedVolume& volume) {
    MediumKind kind;
    if (!volume.query_bus_type) return kind;
    const StorageAnswer bus = volume.query_bus_type();
    if (bus.succeeded && bus.bytes_returned >= kDeviceDescriptorBytes) {
        switch (bus.value) {
            case kBusTypeSata:
                kind.bus = "SATA";
                break;
            case kBusTypeSd:
            case kBusTypeMmc:
                kind.type = "eMMC";
                kind.bus = "SD/MMC";
                break;
            case kBusTypeNvme:
                kind.type = "NVMe";
                kind.bus = "NVMe";
                break;
            default:  // USB, SAS, RAID, storage spaces, virtual: not told apart
                break;
        }
    }
    if (text_equals(kind.type, "UNKNOWN") && volume.query_seek_penalty) {
        const StorageAnswer seek = volume.query_seek_penalty();
        if (seek.succeeded && seek.bytes_returned >= kSeekPenaltyDescriptorBytes) {
            kind.type = seek.value != 0 ? "HDD" : "SSD";
            kind.type_source = "seek_penalty";
        }
    }
    return kind;
}

Utf8String gib_or_null(const std::optional<FreeSpace>& space, uint64_t FreeSpace::*bytes) {
    if (!space) return "null";
    return format_fixed2(static_cast<double>((*space).*bytes) / kBytesPerGib);
}

}  // namespace

JsonFragment storage_fragment(const FixedVolumeWalk& walk) {
    JsonFragment out = "[";
    size_t written = 0;
    walk([&](const FixedVolume& volume) {
        if (written >= kMaxListedVolumes) return false;
        const MediumKind kind = medium_kind(volume);
        if (written > 0) out += ',';
        out += "{\"volume\":";
        out += json_quote(to_utf8(listed_name(volume.root)));
        out += ",\"type\":";
        out += json_quote(kind.type);
        out += ",\"bus\":";
        out += json_quote(kind.bus);
        out += ",\"type_source\":";
        out += json_quote(kind.type_source);
        out += ",\"capacity_gb\":";
        out += gib_or_null(volume.space, &FreeSpace::total_bytes);
        out += ",\"free_gb\":";
        out += gib_or_null(volume.space, &FreeSpace::available_bytes);
        out += ",\"health\":\"UNKNOWN\"}";
        ++written;
        return written < kMaxListedVolumes;
    });
    out += ']';
    return out;
}

JsonFragment collect_storage() {
    return storage_fragment(walk_fixed_volumes);
}
