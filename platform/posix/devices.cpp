// POSIX back end: present devices from sysfs, names from the hardware database.
#include "platform/devices.h"

#include <cctype>
#include <cerrno>

#include "platform/posix/block_devices.h"
#include "platform/posix/device_walk.h"
#include "platform/posix/systemd_library.h"
#include "platform/posix/text_files.h"

namespace {

std::optional<uint32_t> parse_hex(std::string_view text) {
    if (text.substr(0, 2) == "0x") text.remove_prefix(2);
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                      : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

// A small sysfs attribute without its line feed and trailing padding; empty when unreadable.
std::string attribute(const std::string& path) {
    const auto text = read_text_file(path, 4096);
    return text ? std::string(without_trailing_space(*text)) : std::string();
}

std::string without_hex_prefix(std::string text) {
    return text.substr(0, 2) == "0x" ? text.substr(2) : text;
}

// "vendor:device" in hex when the database does not know the device.
std::string name_or_ids(const std::string& model, const std::string& vendor,
                        const std::string& device) {
    if (!model.empty()) return model;
    if (vendor.empty() || device.empty()) return {};
    return without_hex_prefix(vendor) + ":" + without_hex_prefix(device);
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A missing bus is an empty group; any other failure to list it ends the walk short.
bool list_group(const std::string& path, std::vector<std::string>& names) {
    DirectoryListing listing = list_directory(path);
    names = std::move(listing.names);
    return listing.error == 0 || listing.error == ENOENT;
}

// The hardware database, opened on first use for one walk.
class HardwareDatabase {
  public:
    HardwareDatabase() = default;
    HardwareDatabase(const HardwareDatabase&) = delete;
    HardwareDatabase& operator=(const HardwareDatabase&) = delete;
    ~HardwareDatabase() {
        if (hwdb_ != nullptr) library_->hwdb_unref(hwdb_);
    }

    std::string model(const std::string& modalias) {
        if (!opened_) open();
        const char* value = nullptr;
        if (hwdb_ == nullptr ||
            library_->hwdb_get(hwdb_, modalias.c_str(), "ID_MODEL_FROM_DATABASE", &value) < 0 ||
            value == nullptr) {
            return {};
        }
        return value;
    }

  private:
    void open() {
        opened_ = true;
        library_ = systemd_library();
        if (library_ != nullptr && library_->hwdb_new(&hwdb_) < 0) hwdb_ = nullptr;
    }

    bool opened_ = false;
    const SystemdLibrary* library_ = nullptr;
    sd_hwdb* hwdb_ = nullptr;
};

}  // namespace

WideString pci_setup_class(uint32_t class_code) {
    const uint32_t base_class = class_code >> 16;
    if (base_class == 0x01) return u"SCSIAdapter";
    if (base_class == 0x02) return u"Net";
    if (base_class == 0x03) return u"Display";
    if (base_class == 0x04) return u"MEDIA";
    if ((class_code >> 8) == 0x0c03) return u"USB";
    return u"System";
}

bool pci_class_needs_driver(uint32_t class_code) {
    const uint32_t base_class = class_code >> 16;
    return (base_class >= 0x01 && base_class <= 0x04) || base_class == 0x0c;
}

DeviceWalkEnd walk_present_devices_at(const std::string& root, const HardwareNameLookup& lookup,
                                      const DeviceVisitor& visit) {
    const auto disks = physical_disks(root);
    if (!disks) return DeviceWalkEnd::ListUnavailable;
    const std::string pci_root = root + "/sys/bus/pci/devices/";
    const std::string usb_root = root + "/sys/bus/usb/devices/";
    std::vector<std::string> pci_devices;
    std::vector<std::string> usb_devices;
    const bool pci_listed = list_group(pci_root, pci_devices);
    const bool usb_listed = list_group(usb_root, usb_devices);

    for (const std::string& name : pci_devices) {
        const std::string path = pci_root + name;
        DeviceEntry entry;
        if (const auto class_code = parse_hex(attribute(path + "/class"))) {
            entry.class_name = pci_setup_class(*class_code);
            if (pci_class_needs_driver(*class_code) && !path_exists(path + "/driver")) {
                entry.status = DevNodeStatus{kDevNodeHasProblem, kProblemDriversNotInstalled};
            } else {
                entry.status = DevNodeStatus{};
            }
        }
        entry.read_description = [&] {
            const std::string model = lookup(attribute(path + "/modalias"));
            return from_utf8(
                name_or_ids(model, attribute(path + "/vendor"), attribute(path + "/device")));
        };
        if (!visit(entry)) return DeviceWalkEnd::Stopped;
    }

    for (const std::string& name : usb_devices) {
        // Interfaces ("1-2:1.0") belong to their device.
        if (name.find(':') != std::string::npos) continue;
        const std::string path = usb_root + name;
        DeviceEntry entry;
        entry.status = DevNodeStatus{};
        entry.class_name = u"USB";
        entry.read_description = [&] {
            const std::string vendor = attribute(path + "/idVendor");
            const std::string product = attribute(path + "/idProduct");
            const std::string model = vendor.empty() || product.empty()
                                          ? std::string()
                                          : lookup("usb:v" + upper(vendor) + "p" + upper(product));
            return from_utf8(name_or_ids(model, vendor, product));
        };
        if (!visit(entry)) return DeviceWalkEnd::Stopped;
    }

    for (const std::string& disk : *disks) {
        DeviceEntry entry;
        entry.status = DevNodeStatus{};
        entry.class_name = u"DiskDrive";
        entry.read_description = [&] {
            return from_utf8(attribute(root + "/sys/block/" + disk + "/device/model"));
        };
        if (!visit(entry)) return DeviceWalkEnd::Stopped;
    }
    return pci_listed && usb_listed ? DeviceWalkEnd::EndOfList : DeviceWalkEnd::Failed;
}

DeviceWalkEnd walk_present_devices(const DeviceVisitor& visit) {
    HardwareDatabase database;
    return walk_present_devices_at(
        "", [&database](const std::string& modalias) { return database.model(modalias); }, visit);
}
