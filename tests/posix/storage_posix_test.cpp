#include <gtest/gtest.h>

#include "collectors/storage.h"
#include "platform/posix/block_devices.h"
#include "tests/posix/fixture_tree.h"

namespace {

TEST(Mountinfo, ReadsDeviceRootMountPointAndSource) {
    const char* text =
        "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
        "31 28 259:2 /@home /home\\040and\\011more rw shared:5 master:1 - btrfs /dev/nvme0n1p2 rw\n"
        "40 28 0:26 / /run rw - tmpfs tmpfs rw\n"
        "bad line\n"
        "41 28 8:x / /broken rw - ext4 /dev/sda rw\n"
        "42 28 8:1 / /no-separator rw ext4 /dev/sda1 rw\n"
        "43 28 8:1 / /back\\134slash rw - ext4 /dev/sda1 rw";
    const std::vector<MountEntry> mounts = parse_mountinfo(text);
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[0].major, 254u);
    EXPECT_EQ(mounts[0].minor, 0u);
    EXPECT_EQ(mounts[0].root, "/");
    EXPECT_EQ(mounts[0].mount_point, "/");
    EXPECT_EQ(mounts[0].source, "/dev/vda");
    EXPECT_EQ(mounts[0].type, "ext4");
    EXPECT_EQ(mounts[0].super_options, "rw,discard");
    EXPECT_EQ(mounts[1].major, 259u);
    EXPECT_EQ(mounts[1].minor, 2u);
    EXPECT_EQ(mounts[1].root, "/@home");
    EXPECT_EQ(mounts[1].mount_point, "/home and\tmore");
    EXPECT_EQ(mounts[1].source, "/dev/nvme0n1p2");
    EXPECT_EQ(mounts[2].mount_point, "/run");
    EXPECT_EQ(mounts[3].mount_point, "/back\\slash");
}

// A SATA disk with a partition, an NVMe disk with two partitions (one under device-mapper), a
// removable USB stick, a virtio disk, a loop device.
class StorageTree : public FixtureTree {
  protected:
    void SetUp() override {
        FixtureTree::SetUp();
        const std::string sda =
            "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
        const std::string nvme = "devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1";
        const std::string sdb = "devices/pci0000:00/0000:00:14.0/usb1/1-1/host6/block/sdb";
        const std::string vda = "devices/pci0000:00/0000:00:02.0/virtio1/block/vda";
        disk(sda, "0", "1");
        write("sys/" + sda + "/sda2/partition", "2\n");
        disk(nvme, "0", "0");
        write("sys/" + nvme + "/nvme0n1p1/partition", "1\n");
        write("sys/" + nvme + "/nvme0n1p2/partition", "2\n");
        disk(sdb, "1", "1");
        make_directory("sys/" + vda + "/device");
        make_directory("sys/devices/virtual/block/loop0");
        make_directory("sys/devices/virtual/block/dm-0");
        link("sys/devices/virtual/block/dm-0/slaves/nvme0n1p2",
             "../../../../pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2");

        link("sys/block/sda", "../" + sda);
        link("sys/block/nvme0n1", "../" + nvme);
        link("sys/block/sdb", "../" + sdb);
        link("sys/block/vda", "../" + vda);
        link("sys/block/loop0", "../devices/virtual/block/loop0");
        link("sys/block/dm-0", "../devices/virtual/block/dm-0");
        link("sys/dev/block/8:2", "../../" + sda + "/sda2");
        link("sys/dev/block/8:16", "../../" + sdb);
        link("sys/dev/block/259:1", "../../" + nvme + "/nvme0n1p1");
        link("sys/dev/block/259:2", "../../" + nvme + "/nvme0n1p2");
        link("sys/dev/block/254:0", "../../" + vda);
        link("sys/dev/block/253:0", "../../devices/virtual/block/dm-0");
        link("sys/dev/block/7:0", "../../devices/virtual/block/loop0");
    }
    void disk(const std::string& path, const char* removable, const char* rotational) {
        make_directory("sys/" + path + "/device");
        write("sys/" + path + "/removable", std::string(removable) + "\n");
        write("sys/" + path + "/queue/rotational", std::string(rotational) + "\n");
    }
};

TEST_F(StorageTree, ResolvesPartitionsAndStacksToTheirDisk) {
    EXPECT_EQ(disk_of_device(root(), 8, 2), "sda");
    EXPECT_EQ(disk_of_device(root(), 259, 2), "nvme0n1");
    EXPECT_EQ(disk_of_device(root(), 253, 0), "nvme0n1");
    EXPECT_EQ(disk_of_device(root(), 254, 0), "vda");
    EXPECT_EQ(disk_of_device(root(), 9, 9), std::nullopt);
    EXPECT_TRUE(is_physical_disk(root(), "vda"));
    EXPECT_FALSE(is_physical_disk(root(), "loop0"));
    EXPECT_FALSE(is_physical_disk(root(), "dm-0"));
    EXPECT_EQ(physical_disks(root()), (std::vector<std::string>{"nvme0n1", "sda", "sdb", "vda"}));

    EXPECT_EQ(disk_bus_type(root(), "sda"), kBusTypeSata);
    EXPECT_EQ(disk_bus_type(root(), "nvme0n1"), kBusTypeNvme);
    EXPECT_EQ(disk_bus_type(root(), "mmcblk0"), kBusTypeSd);
    EXPECT_EQ(disk_bus_type(root(), "vda"), kBusTypeUnknown);
    EXPECT_EQ(disk_seek_penalty(root(), "sda"), 1u);
    EXPECT_EQ(disk_seek_penalty(root(), "nvme0n1"), 0u);
    EXPECT_EQ(disk_seek_penalty(root(), "vda"), std::nullopt);
}

// A disk that a hypervisor provides keeps the kernel's default rotation flag (1): its kind is
// not known. The flag is 1 in every row; only real disks may report it.
TEST_F(FixtureTree, AVirtualDiskHasNoSeekPenaltyAnswer) {
    struct Row {
        const char* disk;
        const char* driver;  // the device's driver link target, or nullptr
        const char* vendor;  // SCSI inquiry texts as sysfs pads them, or nullptr
        const char* model;
        std::optional<uint32_t> penalty;
    };
    const Row rows[] = {
        {"vda", "../../../bus/virtio/drivers/virtio_blk", nullptr, nullptr, std::nullopt},
        {"xvda", "../../bus/xen/drivers/vbd", nullptr, nullptr, std::nullopt},
        {"sda", "../../../../bus/scsi/drivers/sd", "QEMU    ", "QEMU HARDDISK   ", std::nullopt},
        {"sdb", "../../../../bus/scsi/drivers/sd", "ATA     ", "QEMU HARDDISK   ", std::nullopt},
        {"sdc", nullptr, "VMware  ", "Virtual disk    ", std::nullopt},
        {"sdd", nullptr, "Msft    ", "Virtual Disk    ", std::nullopt},
        {"sde", nullptr, "ATA     ", "VBOX HARDDISK   ", std::nullopt},
        {"sdf", nullptr, "VBOX    ", "HARDDISK        ", std::nullopt},
        {"sdg", nullptr, "ATA     ", "VMware Virtual S", std::nullopt},
        // Real disks, and names that only resemble a hypervisor's.
        {"sdh", "../../../../bus/scsi/drivers/sd", "ATA     ", "WDC WD10EZEX-08W", 1u},
        {"sdi", nullptr, "ATA     ", "Virtual disk    ", 1u},
        {"sdj", nullptr, "QEMUX   ", "Disk            ", 1u},
        {"nvme0n1", "../../../../bus/pci/drivers/nvme", nullptr, nullptr, 1u},
    };
    for (const Row& row : rows) {
        const std::string block = std::string("sys/block/") + row.disk;
        write(block + "/queue/rotational", "1\n");
        if (row.driver != nullptr) link(block + "/device/driver", row.driver);
        if (row.vendor != nullptr) write(block + "/device/vendor", std::string(row.vendor) + "\n");
        if (row.model != nullptr) write(block + "/device/model", std::string(row.model) + "\n");
        EXPECT_EQ(disk_seek_penalty(root(), row.disk), row.penalty) << row.disk;
    }
}

TEST_F(StorageTree, ListsEachFixedFileSystemOnceInMountPointOrder) {
    const std::vector<MountEntry> mounts = parse_mountinfo(
        "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
        "2 1 0:25 / /tmp rw - tmpfs tmpfs rw\n"
        "3 1 8:2 /srv /data rw - ext4 /dev/sda2 rw\n"  // a bind mount of part of /
        "4 1 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
        "5 1 253:0 / /home rw - ext4 /dev/mapper/home rw\n"
        "6 1 259:2 / /mnt rw - ext4 /dev/nvme0n1p2 rw\n"  // hidden by the next mount
        "7 1 0:40 / /mnt rw - tmpfs tmpfs rw\n"
        "8 1 259:2 /sub /zz\\040sub rw - ext4 /dev/nvme0n1p2 rw\n"
        "9 1 259:2 /sub /my\\040disk rw - ext4 /dev/nvme0n1p2 rw\n"
        "10 1 8:16 / /media/stick rw - vfat /dev/sdb rw\n"  // removable
        "11 1 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
        "12 1 9:9 / /unknown rw - ext4 /dev/md9 rw\n");
    for (const char* point : {"", "tmp", "data", "boot/efi", "home", "mnt", "zz sub", "my disk",
                              "media/stick", "snap/core", "unknown"}) {
        make_directory(point);
    }
    const std::vector<MountedDisk> volumes = fixed_volume_mounts(root(), mounts);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const MountedDisk& volume : volumes) listed.emplace_back(volume.mount_point, volume.disk);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"/", "sda"},
                                                                        {"/boot/efi", "nvme0n1"},
                                                                        {"/home", "nvme0n1"},
                                                                        {"/my disk", "nvme0n1"}}));
}

// A container's root: a memory file system, with files of the host's disk bind-mounted over
// files of it.
TEST_F(StorageTree, AMountPointThatIsNotADirectoryIsNoVolume) {
    const std::vector<MountEntry> mounts = parse_mountinfo(
        "1 0 0:60 / / rw - tmpfs tmpfs rw\n"
        "2 1 8:2 /var/lib/containers/c1/hostname /etc/hostname rw - ext4 /dev/sda2 rw\n"
        "3 1 8:2 /var/lib/containers/c1/hosts /etc/hosts rw - ext4 /dev/sda2 rw\n"
        "4 1 8:2 /srv/c1 /zdata rw - ext4 /dev/sda2 rw\n");
    write("etc/hostname", "c1\n");
    write("etc/hosts", "127.0.0.1 localhost\n");
    make_directory("zdata");
    const std::vector<MountedDisk> volumes = fixed_volume_mounts(root(), mounts);
    ASSERT_EQ(volumes.size(), 1u);
    // The file system's first mount point in byte order would have been /etc/hostname.
    EXPECT_EQ(volumes[0].mount_point, "/zdata");
    EXPECT_EQ(volumes[0].disk, "sda");
}

TEST(StorageLive, ListsOnlyVolumesWithSpaceOrNull) {
    const std::string fragment = collect_storage();
    ASSERT_GE(fragment.size(), 2u);
    EXPECT_EQ(fragment.front(), '[');
    EXPECT_EQ(fragment.back(), ']');
}

}  // namespace
