#include <gtest/gtest.h>

#include "collectors/devices.h"
#include "platform/posix/device_walk.h"
#include "tests/posix/fixture_tree.h"

namespace {

struct Seen {
    std::optional<uint32_t> problem;  // nothing when the status was unreadable
    bool has_problem = false;
    std::string class_name;
    std::string description;
    bool operator==(const Seen& other) const {
        return problem == other.problem && has_problem == other.has_problem &&
               class_name == other.class_name && description == other.description;
    }
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{" << (seen.problem ? std::to_string(*seen.problem) : "-") << ","
               << seen.has_problem << "," << seen.class_name << "," << seen.description << "}";
}

class DeviceTree : public FixtureTree {
  protected:
    void pci(const std::string& address, const char* class_code, bool driver,
             const char* modalias = "") {
        const std::string path = "sys/bus/pci/devices/" + address;
        if (class_code != nullptr) write(path + "/class", std::string(class_code) + "\n");
        if (driver) make_directory(path + "/driver");
        write(path + "/vendor", "0x8086\n");
        write(path + "/device", "0x100e\n");
        write(path + "/modalias", std::string(modalias) + "\n");
    }
    DeviceWalkEnd walk(std::vector<Seen>& seen, size_t stop_after = 1000) {
        const HardwareNameLookup lookup = [](const std::string& modalias) -> std::string {
            if (modalias == "pci:v00008086d00001234sv0bc03sc00i00") return "Fake VGA";
            if (modalias == "usb:v1D6Bp0002") return "2.0 root hub";
            return "";
        };
        return walk_present_devices_at(root(), lookup, [&](const DeviceEntry& entry) {
            Seen one;
            if (entry.status) {
                one.problem = entry.status->problem;
                one.has_problem = (entry.status->status & kDevNodeHasProblem) != 0;
            }
            one.class_name = to_utf8(entry.class_name);
            one.description = to_utf8(entry.read_description());
            seen.push_back(one);
            return seen.size() < stop_after;
        });
    }
};

TEST_F(DeviceTree, WalksPciThenUsbThenDisks) {
    pci("0000:00:00.0", "0x060000", false);  // host bridge: needs no driver
    pci("0000:00:02.0", "0x030000", false, "pci:v00008086d00001234sv0bc03sc00i00");
    pci("0000:00:03.0", "0x020000", true);
    pci("0000:00:14.0", "0x0c0330", true);
    pci("0000:00:1f.3", "0x040300", false);
    pci("0000:00:1f.4", "0x0c0500", false);  // SMBus without a driver
    pci("0000:00:1f.5", nullptr, true);      // class unreadable
    pci("0000:00:1f.6", "0x010802", true);
    write("sys/bus/usb/devices/usb1/idVendor", "1d6b\n");
    write("sys/bus/usb/devices/usb1/idProduct", "0002\n");
    write("sys/bus/usb/devices/1-1/idVendor", "046d\n");
    write("sys/bus/usb/devices/1-1/idProduct", "c52b\n");
    write("sys/bus/usb/devices/1-1:1.0/idVendor", "046d\n");  // an interface
    write("sys/block/sda/device/model", "Samsung SSD 870   \n");
    make_directory("sys/block/nvme0n1/device");
    make_directory("sys/block/loop0");

    std::vector<Seen> seen;
    EXPECT_EQ(walk(seen), DeviceWalkEnd::EndOfList);
    const std::vector<Seen> expected = {
        {0, false, "System", "8086:100e"},
        {28, true, "Display", "Fake VGA"},
        {0, false, "Net", "8086:100e"},
        {0, false, "USB", "8086:100e"},
        {28, true, "MEDIA", "8086:100e"},
        {28, true, "System", "8086:100e"},
        {std::nullopt, false, "", "8086:100e"},
        {0, false, "SCSIAdapter", "8086:100e"},
        {0, false, "USB", "046d:c52b"},
        {0, false, "USB", "2.0 root hub"},
        {0, false, "DiskDrive", ""},
        {0, false, "DiskDrive", "Samsung SSD 870"},
    };
    EXPECT_EQ(seen, expected);

    seen.clear();
    EXPECT_EQ(walk(seen, 2), DeviceWalkEnd::Stopped);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(DeviceTree, MissingBusesAreEmptyButAnUnreadableOneFailsTheWalk) {
    std::vector<Seen> seen;
    EXPECT_EQ(walk(seen), DeviceWalkEnd::ListUnavailable);  // no /sys/block at all

    write("sys/block/sda/device/model", "Disk\n");
    EXPECT_EQ(walk(seen), DeviceWalkEnd::EndOfList);
    EXPECT_EQ(seen.size(), 1u);

    write("sys/bus/pci/devices", "not a directory");
    seen.clear();
    EXPECT_EQ(walk(seen), DeviceWalkEnd::Failed);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(PciClass, NamesTheSetupClass) {
    const std::pair<uint32_t, const char16_t*> cases[] = {
        {0x010601, u"SCSIAdapter"}, {0x020000, u"Net"},    {0x028000, u"Net"},
        {0x030000, u"Display"},     {0x040300, u"MEDIA"},  {0x0c0330, u"USB"},
        {0x0c0500, u"System"},      {0x060400, u"System"}, {0xffff00, u"System"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(pci_setup_class(code), name) << std::hex << code;
    EXPECT_TRUE(pci_class_needs_driver(0x0c0500));
    EXPECT_FALSE(pci_class_needs_driver(0x050000));
    EXPECT_FALSE(pci_class_needs_driver(0x000000));
}

TEST(DevicesLive, WalksThisMachine) {
    const std::string fragment = collect_devices();
    EXPECT_EQ(fragment.rfind("{\"drivers\":{\"error_count\":", 0), 0u) << fragment;
    EXPECT_EQ(fragment.back(), '}');
}

}  // namespace
