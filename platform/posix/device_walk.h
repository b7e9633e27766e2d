// POSIX back end: the present devices are the PCI devices, then the USB devices (not their
// interfaces), then the physical disks, each group in byte order of its sysfs names. Readers
// take a root directory ("" on a live system) so that tests can point them at a fixture tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/devices.h"

// The device's model name from the hardware database for a modalias; empty when unknown.
using HardwareNameLookup = std::function<std::string(const std::string& modalias)>;

DeviceWalkEnd walk_present_devices_at(const std::string& root, const HardwareNameLookup& lookup,
                                      const DeviceVisitor& visit);

// The setup class name of a PCI class code (0xCCSSPP: class, subclass, programming interface).
WideString pci_setup_class(uint32_t class_code);

// Whether a PCI device of this class without a bound driver has a problem: storage, network,
// display, multimedia and serial bus controllers need one.
bool pci_class_needs_driver(uint32_t class_code);
