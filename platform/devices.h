// Devices: the present devices of all classes, walked in the order the OS lists them, with the
// configuration manager's status and the setup class name of each. Raw answers only; the
// rules live with the devices collector.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "json/json_text.h"

// Status bit of a device node that reports a problem (DN_HAS_PROBLEM).
inline constexpr uint32_t kDevNodeHasProblem = 0x400;
// Problem number of a device whose drivers are not installed (CM_PROB_FAILED_INSTALL).
inline constexpr uint32_t kProblemDriversNotInstalled = 28;

struct DevNodeStatus {
    uint32_t status = 0;   // DN_* bits
    uint32_t problem = 0;  // CM_PROB_* number
};

struct DeviceEntry {
    // Absent when the status could not be read.
    std::optional<DevNodeStatus> status;
    // The setup class name ("Net", "DiskDrive", ...); empty when unreadable.
    WideString class_name;
    // Reads the device description when called; empty text when unreadable.
    std::function<WideString()> read_description;
};

enum class DeviceWalkEnd {
    ListUnavailable,  // the device list could not be opened; nothing was visited
    EndOfList,        // every device was visited
    Failed,           // the enumeration failed before the end
    Stopped,          // visit returned false; no further device was asked for
};

// Returns false to end the walk.
using DeviceVisitor = std::function<bool(const DeviceEntry&)>;

DeviceWalkEnd walk_present_devices(const DeviceVisitor& visit);
