// Module 12-storage-basic: the fixed local volumes with bus, kind of medium and space.
#pragma once

#include <functional>

#include "json/json_text.h"
#include "platform/storage.h"

inline constexpr size_t kMaxListedVolumes = 16;

using FixedVolumeWalk = std::function<void(const FixedVolumeVisitor&)>;

// The JSON array of volume objects from a walk of the fixed volumes; never empty text.
JsonFragment storage_fragment(const FixedVolumeWalk& walk);

// The collector: walks this machine's volumes and returns its fragment.
JsonFragment collect_storage();
