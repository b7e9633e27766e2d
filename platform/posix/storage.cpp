// POSIX back end: fixed volumes are the mounts of file systems on physical, non-removable
// disks; the disk's bus and rotation stand in for the storage driver's answers.
#include "platform/storage.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "platform/posix/block_devices.h"
#include "platform/posix/text_files.h"

namespace {

// mountinfo of a system with many mounts (containers) exceeds the default read size.
constexpr size_t kMaxMountinfoBytes = 1048576;

// Some file systems (btrfs) report an anonymous device number of their own; the block device
// they were mounted from tells the disk.
void use_source_devices(std::vector<MountEntry>& mounts) {
    for (MountEntry& mount : mounts) {
        if (mount.major != 0 || mount.source.empty() || mount.source.front() != '/') continue;
        struct stat source {};
        if (::stat(mount.source.c_str(), &source) != 0 || !S_ISBLK(source.st_mode)) continue;
        mount.major = major(source.st_rdev);
        mount.minor = minor(source.st_rdev);
    }
}

}  // namespace

void walk_fixed_volumes(const FixedVolumeVisitor& visit) {
    const auto mountinfo = read_text_file("/proc/self/mountinfo", kMaxMountinfoBytes);
    if (!mountinfo) return;
    std::vector<MountEntry> mounts = parse_mountinfo(*mountinfo);
    use_source_devices(mounts);

    for (const MountedDisk& mounted : fixed_volume_mounts("", mounts)) {
        FixedVolume volume;
        volume.root = from_utf8(mounted.mount_point);
        struct statvfs space {};
        if (::statvfs(mounted.mount_point.c_str(), &space) == 0) {
            volume.space = FreeSpace{static_cast<uint64_t>(space.f_bavail) * space.f_frsize,
                                     static_cast<uint64_t>(space.f_blocks) * space.f_frsize};
        }
        const std::string& disk = mounted.disk;
        volume.query_bus_type = [&disk] {
            return StorageAnswer{true, kDeviceDescriptorBytes, disk_bus_type("", disk)};
        };
        volume.query_seek_penalty = [&disk] {
            const auto penalty = disk_seek_penalty("", disk);
            return penalty ? StorageAnswer{true, kSeekPenaltyDescriptorBytes, *penalty}
                           : StorageAnswer{};
        };
        if (!visit(volume)) return;
    }
}
