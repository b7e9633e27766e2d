#include "collectors/storage.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct FakeVolume {
    WideString root;
    std::optional<FreeSpace> space = FreeSpace{0, 0};
    bool opens = true;
    StorageAnswer bus;
    StorageAnswer seek;
};

// Walks the fake volumes in order; counts the visits and the seek-penalty queries made.
struct FakeMachine {
    std::vector<FakeVolume> volumes;
    int visits = 0;
    int seek_queries = 0;

    std::string fragment() {
        return storage_fragment([this](const FixedVolumeVisitor& visit) {
            for (const FakeVolume& fake : volumes) {
                FixedVolume volume;
                volume.root = fake.root;
                volume.space = fake.space;
                if (fake.opens) {
                    volume.query_bus_type = [&fake] { return fake.bus; };
                    volume.query_seek_penalty = [this, &fake] {
                        ++seek_queries;
                        return fake.seek;
                    };
                }
                ++visits;
                if (!visit(volume)) return;
            }
        });
    }
};

StorageAnswer answer(uint32_t value, uint32_t bytes) {
    return StorageAnswer{true, bytes, value};
}

TEST(StorageFragment, WritesOneObjectPerVolumeWithEveryKeyInOrder) {
    FakeMachine machine;
    machine.volumes.push_back(
        {u"C:\\", FreeSpace{107374182400, 500107862016}, true, answer(kBusTypeNvme, 1024), {}});
    machine.volumes.push_back({u"D:\\", std::nullopt, false, {}, {}});
    EXPECT_EQ(machine.fragment(),
              "[{\"volume\":\"C:\\\\\",\"type\":\"NVMe\",\"bus\":\"NVMe\","
              "\"type_source\":\"bus_or_unknown\",\"capacity_gb\":465.76,\"free_gb\":100.00,"
              "\"health\":\"UNKNOWN\"},"
              "{\"volume\":\"D:\\\\\",\"type\":\"UNKNOWN\",\"bus\":\"UNKNOWN\","
              "\"type_source\":\"bus_or_unknown\",\"capacity_gb\":null,\"free_gb\":null,"
              "\"health\":\"UNKNOWN\"}]");
    EXPECT_EQ(machine.seek_queries, 0);
}

TEST(StorageFragment, ALongMountPointIsCutTo40Units) {
    FakeMachine machine;
    machine.volumes.push_back({u"/srv/" + WideString(300, u'v'), std::nullopt, false, {}, {}});
    EXPECT_EQ(machine.fragment().substr(0, 60),
              "[{\"volume\":\"/srv/" + std::string(35, 'v') + "\",\"type\"");
}

TEST(StorageFragment, BusAndSeekPenaltyDecideTheKind) {
    const StorageAnswer failed{false, 0, 0};
    struct Case {
        const char* what;
        StorageAnswer bus;
        StorageAnswer seek;
        const char* expected;
        int seek_queries;
    };
    const Case cases[] = {
        {"NVMe", answer(kBusTypeNvme, 40), answer(0, 12),
         "\"type\":\"NVMe\",\"bus\":\"NVMe\",\"type_source\":\"bus_or_unknown\"", 0},
        {"SATA solid state", answer(kBusTypeSata, 1024), answer(0, 12),
         "\"type\":\"SSD\",\"bus\":\"SATA\",\"type_source\":\"seek_penalty\"", 1},
        {"SATA hard disk", answer(kBusTypeSata, 1024), answer(1, 12),
         "\"type\":\"HDD\",\"bus\":\"SATA\",\"type_source\":\"seek_penalty\"", 1},
        {"SD card", answer(kBusTypeSd, 40), answer(1, 12),
         "\"type\":\"eMMC\",\"bus\":\"SD/MMC\",\"type_source\":\"bus_or_unknown\"", 0},
        {"eMMC", answer(kBusTypeMmc, 40), answer(1, 12),
         "\"type\":\"eMMC\",\"bus\":\"SD/MMC\",\"type_source\":\"bus_or_unknown\"", 0},
        {"USB with seek penalty answer", answer(7, 40), answer(1, 12),
         "\"type\":\"HDD\",\"bus\":\"UNKNOWN\",\"type_source\":\"seek_penalty\"", 1},
        {"USB without seek penalty answer", answer(7, 40), failed,
         "\"type\":\"UNKNOWN\",\"bus\":\"UNKNOWN\",\"type_source\":\"bus_or_unknown\"", 1},
        {"a 39-byte bus answer is ignored", answer(kBusTypeNvme, 39), answer(0, 12),
         "\"type\":\"SSD\",\"bus\":\"UNKNOWN\",\"type_source\":\"seek_penalty\"", 1},
        {"a failed bus query is ignored", StorageAnswer{false, 40, kBusTypeNvme}, failed,
         "\"type\":\"UNKNOWN\",\"bus\":\"UNKNOWN\",\"type_source\":\"bus_or_unknown\"", 1},
        {"an 11-byte seek answer is ignored", answer(kBusTypeSata, 40), answer(1, 11),
         "\"type\":\"UNKNOWN\",\"bus\":\"SATA\",\"type_source\":\"bus_or_unknown\"", 1},
        {"a failed seek query with bytes is ignored", answer(kBusTypeSata, 40),
         StorageAnswer{false, 12, 1},
         "\"type\":\"UNKNOWN\",\"bus\":\"SATA\",\"type_source\":\"bus_or_unknown\"", 1},
    };
    for (const Case& c : cases) {
        FakeMachine machine;
        machine.volumes.push_back({u"C:\\", FreeSpace{}, true, c.bus, c.seek});
        const std::string fragment = machine.fragment();
        EXPECT_NE(fragment.find(c.expected), std::string::npos) << c.what << ": " << fragment;
        EXPECT_EQ(machine.seek_queries, c.seek_queries) << c.what;
    }
}

TEST(StorageFragment, ListsTheFirstSixteenVolumesAndStopsTheWalk) {
    FakeMachine machine;
    for (char16_t letter = u'C'; letter <= u'V'; ++letter) {
        machine.volumes.push_back({WideString{letter, u':', u'\\'}, FreeSpace{}, false, {}, {}});
    }
    const std::string fragment = machine.fragment();
    EXPECT_EQ(machine.visits, 16);
    EXPECT_NE(fragment.find("\"volume\":\"C:\\\\\""), std::string::npos);
    EXPECT_NE(fragment.find("\"volume\":\"R:\\\\\""), std::string::npos);
    EXPECT_EQ(fragment.find("\"volume\":\"S:\\\\\""), std::string::npos);
    EXPECT_LT(fragment.find("\"volume\":\"Q:"), fragment.find("\"volume\":\"R:"));
    size_t objects = 0;
    for (size_t at = fragment.find("{\"volume\""); at != std::string::npos;
         at = fragment.find("{\"volume\"", at + 1)) {
        ++objects;
    }
    EXPECT_EQ(objects, 16u);
}

TEST(StorageFragment, NoFixedVolumeGivesAnEmptyArray) {
    FakeMachine machine;
    EXPECT_EQ(machine.fragment(), "[]");
}

}  // namespace
