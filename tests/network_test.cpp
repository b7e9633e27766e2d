#include "collectors/network.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr char kUnreadable[] =
    "{\"network\":{\"connected\":null,\"adapter_count\":null,\"internet_tested\":false}}";

// An adapter table that answers each call with the next scripted status; Ok walks the entries.
struct FakeTable {
    std::vector<AdapterEntry> entries;
    std::vector<AdapterTableAnswer> answers;
    std::vector<uint32_t> buffer_sizes;
    size_t visits = 0;

    std::string fragment() {
        return network_fragment([this](uint32_t buffer_bytes, const AdapterVisitor& visit) {
            const AdapterTableAnswer answer = answers.at(buffer_sizes.size());
            buffer_sizes.push_back(buffer_bytes);
            if (answer.status != AdapterTableStatus::Ok) return answer;
            for (const AdapterEntry& entry : entries) {
                ++visits;
                if (!visit(entry)) break;
            }
            return answer;
        });
    }
};

const AdapterTableAnswer kOk{AdapterTableStatus::Ok, 0};

AdapterEntry adapter(uint32_t type, bool up, bool unicast) {
    return AdapterEntry{type, up, unicast};
}

TEST(NetworkFragment, CountsAdaptersButNotLoopbackOrTunnels) {
    FakeTable table;
    table.entries = {adapter(kIfTypeEthernet, true, true), adapter(kIfTypeIeee80211, false, true),
                     adapter(kIfTypeSoftwareLoopback, true, true),
                     adapter(kIfTypeTunnel, true, true), adapter(kIfTypeTunnel, false, false)};
    table.answers = {kOk};
    EXPECT_EQ(table.fragment(),
              "{\"network\":{\"connected\":true,\"adapter_count\":2,\"active_adapters\":1,"
              "\"internet_tested\":false}}");
    EXPECT_EQ(table.buffer_sizes, std::vector<uint32_t>{15360});
}

TEST(NetworkFragment, AnAdapterUpWithoutAddressIsNotActive) {
    FakeTable table;
    table.entries = {adapter(kIfTypeEthernet, true, false), adapter(kIfTypeEthernet, false, true)};
    table.answers = {kOk};
    EXPECT_EQ(table.fragment(),
              "{\"network\":{\"connected\":false,\"adapter_count\":2,\"active_adapters\":0,"
              "\"internet_tested\":false}}");
}

TEST(NetworkFragment, NoDataMeansNoAdapters) {
    FakeTable table;
    table.answers = {{AdapterTableStatus::NoData, 0}};
    EXPECT_EQ(table.fragment(),
              "{\"network\":{\"connected\":false,\"adapter_count\":0,\"active_adapters\":0,"
              "\"internet_tested\":false}}");
}

TEST(NetworkFragment, GrowsTheBufferOnceUpToTheCeiling) {
    const AdapterTableAnswer failed{AdapterTableStatus::Failed, 0};
    auto overflow = [](uint32_t needed) {
        return AdapterTableAnswer{AdapterTableStatus::BufferOverflow, needed};
    };
    struct Case {
        const char* what;
        std::vector<AdapterTableAnswer> answers;
        std::vector<uint32_t> expected_sizes;
        bool read;
    };
    const Case cases[] = {
        {"asks 20000: one retry", {overflow(20000), kOk}, {15360, 20000}, true},
        {"asks exactly 128 KiB", {overflow(131072), kOk}, {15360, 131072}, true},
        {"asks 200000: no retry", {overflow(200000)}, {15360}, false},
        {"asks 131073: no retry", {overflow(131073)}, {15360}, false},
        {"outgrows the retry", {overflow(20000), overflow(24000)}, {15360, 20000}, false},
        {"retry fails", {overflow(20000), failed}, {15360, 20000}, false},
        {"first call fails", {failed}, {15360}, false},
    };
    for (const Case& c : cases) {
        FakeTable table;
        table.entries = {adapter(kIfTypeEthernet, true, true)};
        table.answers = c.answers;
        const std::string fragment = table.fragment();
        EXPECT_EQ(table.buffer_sizes, c.expected_sizes) << c.what;
        if (c.read) {
            EXPECT_NE(fragment.find("\"adapter_count\":1,\"active_adapters\":1"), std::string::npos)
                << c.what << ": " << fragment;
        } else {
            EXPECT_EQ(fragment, kUnreadable) << c.what;
        }
    }
}

TEST(NetworkFragment, CountsAtMost128AdaptersAndStopsTheWalk) {
    FakeTable table;
    // 300 adapters, each after a loopback entry that does not count towards the cap; only
    // the adapters from the 101st on are active.
    for (int i = 0; i < 300; ++i) {
        table.entries.push_back(adapter(kIfTypeSoftwareLoopback, true, true));
        table.entries.push_back(adapter(kIfTypeEthernet, i >= 100, true));
    }
    table.answers = {kOk};
    EXPECT_EQ(table.fragment(),
              "{\"network\":{\"connected\":true,\"adapter_count\":128,\"active_adapters\":28,"
              "\"internet_tested\":false}}");
    EXPECT_EQ(table.visits, 256u);
}

}  // namespace
