// POSIX back end: block devices and mounts. Which mounts are fixed local volumes, which disk
// holds each one, and what sysfs says about that disk. Readers take a root directory ("" on a
// live system) so that tests can point them at a fixture tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage.h"

struct MountEntry {
    uint32_t major = 0;  // device number of the mounted file system
    uint32_t minor = 0;
    std::string root;           // the directory of the file system mounted here ("/" for all of it)
    std::string mount_point;    // unescaped
    std::string source;         // unescaped mount source, such as /dev/nvme0n1p2
    std::string type;           // file system type, such as ext4 or proc
    std::string super_options;  // the file system's own options, such as hidepid=invisible
};

// The mounts of /proc/self/mountinfo text, in its order. Lines that do not parse are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo);

// The whole disk that holds a block device: a partition gives its disk, a device-mapper or
// software RAID device gives the disk under its first member (followed through several
// layers). Nothing when the device number is unknown to sysfs.
std::optional<std::string> disk_of_device(const std::string& root, uint32_t major, uint32_t minor);

// A whole disk with a device behind it; loop, RAM, zram, device-mapper and software RAID
// devices are not physical.
bool is_physical_disk(const std::string& root, const std::string& disk);

// The physical disks of /sys/block in byte order; nothing when /sys/block cannot be read.
std::optional<std::vector<std::string>> physical_disks(const std::string& root);

struct MountedDisk {
    std::string mount_point;
    std::string disk;
};

// The mounts that are fixed local volumes, each file system once, in byte order of their mount
// points: only the mount visible at a mount point (the last one mounted there), only mount
// points that are directories (root + mount point), only file systems on a physical disk that
// is not removable. A file system mounted at several places is listed at the mount of its
// whole tree when there is one, else at its first mount point.
std::vector<MountedDisk> fixed_volume_mounts(const std::string& root,
                                             const std::vector<MountEntry>& mounts);

// The disk's bus in storage driver numbers: nvme* NVMe, mmcblk* SD, a device path through an
// ATA port SATA, anything else unknown.
uint32_t disk_bus_type(const std::string& root, const std::string& disk);

// A disk that a hypervisor provides: driven by virtio_blk or Xen's vbd, or a SCSI/ATA disk
// whose vendor or model is a hypervisor's (QEMU, VirtualBox, VMware, Hyper-V).
bool disk_is_virtual(const std::string& root, const std::string& disk);

// 1 for a rotational disk, 0 for one without seek penalty; nothing when sysfs does not say or
// cannot know (a virtual disk, whose flag is the kernel's default).
std::optional<uint32_t> disk_seek_penalty(const std::string& root, const std::string& disk);
