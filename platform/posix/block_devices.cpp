// POSIX back end: block devices and mounts.
#include "platform/posix/block_devices.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "platform/posix/text_files.h"

namespace {

// Device-mapper and RAID stacks are rarely deeper than a few layers; a loop in a broken
// tree ends here.
constexpr int kMaxStackDepth = 8;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view base_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<std::string> real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string text(resolved);
    ::free(resolved);
    return text;
}

// Mount fields escape space, tab, line feed and backslash as a backslash and three octal
// digits.
std::string unescape_mount_field(std::string_view field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char c) { return c >= '0' && c <= '7'; })) {
                text.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                                 (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        text.push_back(field[i]);
    }
    return text;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo) {
    std::vector<MountEntry> mounts;
    size_t start = 0;
    while (start < mountinfo.size()) {
        size_t end = mountinfo.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo.size();
        const std::vector<std::string_view> fields =
            split_spaces(mountinfo.substr(start, end - start));
        start = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source options
        const auto separator = std::find(fields.begin() + std::min<size_t>(fields.size(), 6),
                                         fields.end(), std::string_view("-"));
        if (fields.size() < 6 || separator == fields.end() || fields.end() - separator < 3)
            continue;
        const std::string_view device = fields[2];
        const size_t colon = device.find(':');
        if (colon == std::string_view::npos) continue;
        const auto major = parse_decimal(device.substr(0, colon));
        const auto minor = parse_decimal(device.substr(colon + 1));
        if (!major || !minor || *major > UINT32_MAX || *minor > UINT32_MAX) continue;
        MountEntry mount;
        mount.major = static_cast<uint32_t>(*major);
        mount.minor = static_cast<uint32_t>(*minor);
        mount.root = unescape_mount_field(fields[3]);
        mount.mount_point = unescape_mount_field(fields[4]);
        mount.type = unescape_mount_field(*(separator + 1));
        mount.source = unescape_mount_field(*(separator + 2));
        if (fields.end() - separator > 3) mount.super_options = *(separator + 3);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::optional<std::string> disk_of_device(const std::string& root, uint32_t major, uint32_t minor) {
    auto directory =
        real_path(root + "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    for (int depth = 0; directory && depth < kMaxStackDepth; ++depth) {
        if (path_exists(*directory + "/partition")) {
            directory = directory->substr(0, directory->rfind('/'));
        }
        const std::string name(base_name(*directory));
        if (!starts_with(name, "dm-") && !starts_with(name, "md")) return name;
        const DirectoryListing members = list_directory(*directory + "/slaves");
        if (members.names.empty()) return std::nullopt;
        directory = real_path(*directory + "/slaves/" + members.names.front());
    }
    return std::nullopt;
}

bool is_physical_disk(const std::string& root, const std::string& disk) {
    for (std::string_view virtual_prefix : {"loop", "ram", "zram", "dm-", "md"}) {
        if (starts_with(disk, virtual_prefix)) return false;
    }
    return path_exists(root + "/sys/block/" + disk + "/device");
}

std::optional<std::vector<std::string>> physical_disks(const std::string& root) {
    DirectoryListing listing = list_directory(root + "/sys/block");
    if (listing.error != 0) return std::nullopt;
    std::vector<std::string> disks;
    for (std::string& name : listing.names) {
        if (is_physical_disk(root, name)) disks.push_back(std::move(name));
    }
    return disks;
}

std::vector<MountedDisk> fixed_volume_mounts(const std::string& root,
                                             const std::vector<MountEntry>& mounts) {
    // A later mount at the same point hides the earlier ones.
    std::map<std::string, const MountEntry*> visible;
    for (const MountEntry& mount : mounts) visible[mount.mount_point] = &mount;

    // Per file system (device number): its whole-tree mount if there is one, else its first
    // mount point in byte order (the map is in that order).
    std::map<std::pair<uint32_t, uint32_t>, std::pair<const MountEntry*, std::string>> chosen;
    for (const auto& [mount_point, mount] : visible) {
        const auto key = std::make_pair(mount->major, mount->minor);
        const auto found = chosen.find(key);
        if (found != chosen.end()) {
            // Only a whole-tree mount takes the place of the one chosen before.
            if (mount->root == "/" && found->second.first->root != "/") found->second.first = mount;
            continue;
        }
        // A file bind-mounted over a file (a container's /etc/hostname) is no volume.
        if (!is_directory(root + mount_point)) continue;
        const auto disk = disk_of_device(root, mount->major, mount->minor);
        if (!disk || !is_physical_disk(root, *disk)) continue;
        const auto removable = read_text_file(root + "/sys/block/" + *disk + "/removable", 64);
        if (removable && without_trailing_space(*removable) == "1") continue;
        chosen.emplace(key, std::make_pair(mount, *disk));
    }

    std::vector<MountedDisk> volumes;
    for (const auto& [device, choice] : chosen) {
        volumes.push_back(MountedDisk{choice.first->mount_point, choice.second});
    }
    std::sort(volumes.begin(), volumes.end(), [](const MountedDisk& a, const MountedDisk& b) {
        return a.mount_point < b.mount_point;
    });
    return volumes;
}

uint32_t disk_bus_type(const std::string& root, const std::string& disk) {
    if (starts_with(disk, "nvme")) return kBusTypeNvme;
    if (starts_with(disk, "mmcblk")) return kBusTypeSd;
    const auto device_path = read_link(root + "/sys/block/" + disk);
    if (device_path && device_path->find("/ata") != std::string::npos) return kBusTypeSata;
    return kBusTypeUnknown;
}

namespace {

// Drivers of disks that a hypervisor provides: their rotation flag is the kernel's default (1),
// not a measurement.
constexpr std::string_view kVirtualDiskDrivers[] = {"virtio_blk", "vbd"};

struct VirtualDiskIdentity {
    std::string_view vendor;        // empty: any vendor
    std::string_view model_prefix;  // empty: any model
};
// SCSI and ATA disks that hypervisors emulate, by the inquiry data they give (ATA disks show
// the vendor "ATA" and the maker in the model).
constexpr VirtualDiskIdentity kVirtualDiskIdentities[] = {
    {"QEMU", ""},
    {"VBOX", ""},
    {"", "QEMU "},
    {"", "VBOX "},
    {"VMware", "Virtual disk"},
    {"", "VMware Virtual"},
    {"Msft", "Virtual Disk"},
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string device_text(const std::string& root, const std::string& disk, const char* name) {
    const auto text = read_text_file(root + "/sys/block/" + disk + "/device/" + name, 256);
    return text ? std::string(without_trailing_space(*text)) : std::string();
}

}  // namespace

bool disk_is_virtual(const std::string& root, const std::string& disk) {
    if (const auto driver = read_link(root + "/sys/block/" + disk + "/device/driver")) {
        for (std::string_view virtual_driver : kVirtualDiskDrivers) {
            if (base_name(*driver) == virtual_driver) return true;
        }
    }
    const std::string vendor = device_text(root, disk, "vendor");
    const std::string model = device_text(root, disk, "model");
    for (const VirtualDiskIdentity& identity : kVirtualDiskIdentities) {
        if (!identity.vendor.empty() && !equals_ignoring_case(vendor, identity.vendor)) continue;
        const std::string_view prefix = identity.model_prefix;
        if (!prefix.empty() &&
            !equals_ignoring_case(std::string_view(model).substr(0, prefix.size()), prefix)) {
            continue;
        }
        return true;
    }
    return false;
}

std::optional<uint32_t> disk_seek_penalty(const std::string& root, const std::string& disk) {
    if (disk_is_virtual(root, disk)) return std::nullopt;
    const auto text = read_text_file(root + "/sys/block/" + disk + "/queue/rotational", 64);
    if (!text) return std::nullopt;
    const std::string_view value = without_trailing_space(*text);
    if (value == "1") return 1;
    if (value == "0") return 0;
    return std::nullopt;
}
