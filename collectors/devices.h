// Module 13-devices: the drivers summary and the list of problem and key-class devices.
#pragma once

#include <cstdint>
#include <functional>

#include "json/json_text.h"
#include "platform/devices.h"

inline constexpr uint32_t kMaxListedDevices = 48;
inline constexpr uint32_t kMaxWalkedDevices = 512;

using DeviceWalk = std::function<DeviceWalkEnd(const DeviceVisitor&)>;

// {"drivers":{...},"devices":[...]} from a walk of the present devices; never empty text.
JsonFragment devices_fragment(const DeviceWalk& walk);

// The collector: walks this machine's devices and returns its fragment.
JsonFragment collect_devices();
