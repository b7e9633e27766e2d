#include "collectors/devices.h"

#include <gtest/gtest.h>

#include <vector>

#include "workers/launcher.h"

namespace {

constexpr char kListUnavailable[] = "{\"drivers\":{\"error_count\":null},\"devices\":[]}";

struct FakeDevice {
    std::optional<DevNodeStatus> status;
    WideString class_name;
    WideString description;
};

FakeDevice healthy(const WideString& class_name, const WideString& description = u"A device") {
    return FakeDevice{DevNodeStatus{0x0180200A, 0}, class_name, description};
}

FakeDevice with_problem(uint32_t problem, const WideString& class_name) {
    return FakeDevice{DevNodeStatus{0x0180200A | kDevNodeHasProblem, problem}, class_name,
                      u"Broken"};
}

// Walks the fake devices like the device list: after the last one the list ends with `end`;
// a visitor that returns false stops the walk before the next device is asked for.
struct FakeDeviceList {
    std::vector<FakeDevice> devices;
    DeviceWalkEnd end = DeviceWalkEnd::EndOfList;
    size_t visits = 0;
    size_t description_reads = 0;

    std::string fragment() {
        return devices_fragment([this](const DeviceVisitor& visit) {
            if (end == DeviceWalkEnd::ListUnavailable) return end;
            for (const FakeDevice& device : devices) {
                DeviceEntry entry;
                entry.status = device.status;
                entry.class_name = device.class_name;
                entry.read_description = [this, &device] {
                    ++description_reads;
                    return device.description;
                };
                ++visits;
                if (!visit(entry)) return DeviceWalkEnd::Stopped;
            }
            return end;
        });
    }
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(DevicesFragment, HealthyMachineListsOnlyTheFourClasses) {
    FakeDeviceList list;
    list.devices = {healthy(u"System"),
                    healthy(u"Net", u"Ethernet"),
                    healthy(u"USB"),
                    healthy(u"MEDIA", u"Speakers"),
                    healthy(u"Display", u"Video"),
                    healthy(u"DiskDrive", u"Disk")};
    EXPECT_EQ(list.fragment(),
              "{\"drivers\":{\"error_count\":0,\"observed_errors\":0,\"device_count\":6,"
              "\"complete\":true},\"devices\":["
              "{\"name\":\"Ethernet\",\"class\":\"Net\",\"problem_code\":0},"
              "{\"name\":\"Speakers\",\"class\":\"MEDIA\",\"problem_code\":0},"
              "{\"name\":\"Video\",\"class\":\"Display\",\"problem_code\":0},"
              "{\"name\":\"Disk\",\"class\":\"DiskDrive\",\"problem_code\":0}]}");
    EXPECT_EQ(list.description_reads, 4u);
}

// Descriptions and class names are the machine's text: a device called UNKNOWN or one with
// :null in its name leaves a fully read walk OK.
TEST(DevicesFragment, MarkerLikeNamesKeepTheModuleOk) {
    FakeDeviceList list;
    list.devices = {healthy(u"Display", u"Render:null adapter"), healthy(u"Net", u"UNKNOWN"),
                    with_problem(28, u"UNKNOWN"), healthy(u"MEDIA", u"\"NOT_MEASURED\"")};
    const std::string fragment = list.fragment();
    EXPECT_NE(fragment.find("\"name\":\"Render:null adapter\""), std::string::npos) << fragment;
    EXPECT_NE(fragment.find("\"class\":\"UNKNOWN\""), std::string::npos) << fragment;
    EXPECT_EQ(classify_fragment(fragment), "OK") << fragment;
    list.devices.push_back(FakeDevice{std::nullopt, u"Net", u"UNKNOWN"});  // status unreadable
    EXPECT_EQ(classify_fragment(list.fragment()), "PARTIAL");
}

TEST(DevicesFragment, ProblemDevicesAreListedWhateverTheirClass) {
    FakeDeviceList list;
    list.devices = {with_problem(28, u"System"), healthy(u"net"),  healthy(u"DISPLAY"),
                    healthy(u"Media"),           healthy(u"Net "), with_problem(10, u"")};
    // A status word may carry a stale problem number without the problem bit.
    list.devices.push_back(FakeDevice{DevNodeStatus{0x0180200A, 22}, u"Net", u"Wired"});
    EXPECT_EQ(list.fragment(),
              "{\"drivers\":{\"error_count\":2,\"observed_errors\":2,\"device_count\":7,"
              "\"complete\":true},\"devices\":["
              "{\"name\":\"Broken\",\"class\":\"System\",\"problem_code\":28},"
              "{\"name\":\"Broken\",\"class\":null,\"problem_code\":10},"
              "{\"name\":\"Wired\",\"class\":\"Net\",\"problem_code\":0}]}");
}

TEST(DevicesFragment, AnUnreadableStatusMakesTheWalkIncomplete) {
    FakeDeviceList list;
    list.devices = {FakeDevice{std::nullopt, u"Net", u"Wi-Fi"},
                    FakeDevice{std::nullopt, u"System", u"x"}, with_problem(28, u"Display")};
    EXPECT_EQ(list.fragment(),
              "{\"drivers\":{\"error_count\":null,\"observed_errors\":1,\"device_count\":3,"
              "\"complete\":false},\"devices\":["
              "{\"name\":\"Wi-Fi\",\"class\":\"Net\",\"problem_code\":null},"
              "{\"name\":\"Broken\",\"class\":\"Display\",\"problem_code\":28}]}");
}

TEST(DevicesFragment, ListsFortyEightButCountsEveryProblem) {
    FakeDeviceList list;
    for (int i = 0; i < 50; ++i) list.devices.push_back(healthy(u"Net"));
    for (int i = 0; i < 3; ++i) list.devices.push_back(with_problem(28, u"System"));
    const std::string fragment = list.fragment();
    EXPECT_NE(fragment.find("{\"error_count\":3,\"observed_errors\":3,\"device_count\":53,"
                            "\"complete\":true}"),
              std::string::npos)
        << fragment;
    EXPECT_EQ(count_of(fragment, "{\"name\""), 48u);
    EXPECT_EQ(count_of(fragment, "\"problem_code\":28"), 0u);
    EXPECT_EQ(list.description_reads, 48u);
}

TEST(DevicesFragment, The512thDeviceEndsTheWalkIncomplete) {
    for (size_t present : {511u, 512u, 600u}) {
        FakeDeviceList list;
        list.devices.assign(present, healthy(u"System"));
        const std::string fragment = list.fragment();
        const bool reached_end = present < 512;
        EXPECT_EQ(list.visits, std::min<size_t>(present, 512)) << present;
        EXPECT_EQ(fragment,
                  std::string("{\"drivers\":{\"error_count\":") + (reached_end ? "0" : "null") +
                      ",\"observed_errors\":0,\"device_count\":" +
                      std::to_string(std::min<size_t>(present, 512)) +
                      ",\"complete\":" + (reached_end ? "true" : "false") + "},\"devices\":[]}");
    }
}

TEST(DevicesFragment, ListFailures) {
    FakeDeviceList unavailable;
    unavailable.end = DeviceWalkEnd::ListUnavailable;
    EXPECT_EQ(unavailable.fragment(), kListUnavailable);

    FakeDeviceList failed;
    failed.devices = {with_problem(28, u"System")};
    failed.end = DeviceWalkEnd::Failed;
    EXPECT_NE(failed.fragment().find("{\"error_count\":null,\"observed_errors\":1,"
                                     "\"device_count\":1,\"complete\":false}"),
              std::string::npos);
}

TEST(DevicesFragment, NamesAreCutToFortyUnits) {
    const WideString long_name(45, u'n');
    // 39 units, then a pair whose first half is the 40th unit.
    const WideString split_pair = WideString(39, u'p') + u"\U0001F600";
    const WideString whole_pair = WideString(38, u'w') + u"\U0001F600" + u"tail";
    FakeDeviceList list;
    list.devices = {healthy(u"Net", long_name), healthy(u"Net", split_pair),
                    healthy(u"Net", whole_pair), healthy(u"Net", u""),
                    healthy(WideString(u"Display") + WideString(40, u'x'), u"x")};
    const std::string fragment = list.fragment();
    EXPECT_NE(fragment.find("{\"name\":\"" + std::string(40, 'n') + "\","), std::string::npos);
    EXPECT_NE(fragment.find("{\"name\":\"" + std::string(39, 'p') + "\xEF\xBF\xBD\","),
              std::string::npos);
    EXPECT_NE(fragment.find("{\"name\":\"" + std::string(38, 'w') + "\xF0\x9F\x98\x80\","),
              std::string::npos);
    EXPECT_NE(fragment.find("{\"name\":null,\"class\":\"Net\""), std::string::npos);
    // A class name is matched after the cut: longer text is another class.
    EXPECT_EQ(count_of(fragment, "{\"name\""), 4u) << fragment;
}

}  // namespace
