#include "collectors/processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "workers/launcher.h"

namespace {

constexpr char kSnapshotFailed[] =
    "{\"processes\":{\"count\":null,\"measured\":0,\"complete\":false,\"top_memory\":[]}}";

// Walks the fake entries like a snapshot: after the visitor stops, the next entry is still
// fetched to tell whether any were left.
struct FakeSnapshot {
    std::vector<ProcessEntry> entries;
    ProcessWalkEnd end = ProcessWalkEnd::EndOfSnapshot;

    std::string fragment() const {
        return processes_fragment([this](const ProcessVisitor& visit) {
            if (end == ProcessWalkEnd::SnapshotFailed) return end;
            for (size_t i = 0; i < entries.size(); ++i) {
                if (!visit(entries[i])) {
                    return i + 1 < entries.size() ? ProcessWalkEnd::EntriesLeft : end;
                }
            }
            return end;
        });
    }
};

ProcessEntry measured(const WideString& name, uint64_t bytes) {
    return ProcessEntry{name, bytes};
}
ProcessEntry unopened(const WideString& name) {
    return ProcessEntry{name, std::nullopt};
}

TEST(ProcessesFragment, WritesCountsAndTheTopInOrder) {
    FakeSnapshot snapshot;
    snapshot.entries = {unopened(u"Idle"), measured(u"zero.exe", 0), measured(u"one.exe", 1048576),
                        measured(u"big.exe", 123456789), unopened(u"System")};
    EXPECT_EQ(snapshot.fragment(),
              "{\"processes\":{\"count\":5,\"measured\":3,\"complete\":true,\"top_memory\":["
              "{\"name\":\"big.exe\",\"working_set_mb\":117.74},"
              "{\"name\":\"one.exe\",\"working_set_mb\":1.00},"
              "{\"name\":\"zero.exe\",\"working_set_mb\":0.00}]}}");
}

// An image named UNKNOWN (or with :null in its name) is a name like any other.
TEST(ProcessesFragment, MarkerLikeNamesKeepTheModuleOk) {
    FakeSnapshot snapshot;
    snapshot.entries = {measured(u"UNKNOWN", 4096), measured(u"a:null.exe", 8192)};
    EXPECT_EQ(classify_fragment(snapshot.fragment()), "OK") << snapshot.fragment();
    snapshot.end = ProcessWalkEnd::Failed;
    EXPECT_EQ(classify_fragment(snapshot.fragment()), "PARTIAL") << snapshot.fragment();
}

TEST(ProcessesFragment, NothingMeasuredGivesAnEmptyTop) {
    FakeSnapshot snapshot;
    snapshot.entries = {unopened(u"a"), unopened(u"b")};
    EXPECT_EQ(snapshot.fragment(),
              "{\"processes\":{\"count\":2,\"measured\":0,\"complete\":true,\"top_memory\":[]}}");
}

TEST(ProcessesFragment, VisitsAtMost1024Entries) {
    for (size_t present : {1024u, 1025u, 2000u}) {
        FakeSnapshot snapshot;
        snapshot.entries.assign(present, measured(u"p", 4096));
        const std::string fragment = snapshot.fragment();
        EXPECT_NE(fragment.find(std::string("{\"count\":1024,\"measured\":1024,\"complete\":") +
                                (present == 1024 ? "true" : "false")),
                  std::string::npos)
            << present << ": " << fragment.substr(0, 80);
    }
}

TEST(ProcessesFragment, SnapshotAndEnumerationFailures) {
    FakeSnapshot failed_snapshot;
    failed_snapshot.end = ProcessWalkEnd::SnapshotFailed;
    EXPECT_EQ(failed_snapshot.fragment(), kSnapshotFailed);

    FakeSnapshot cut_short;
    cut_short.entries = {measured(u"a", 1)};
    cut_short.end = ProcessWalkEnd::Failed;
    EXPECT_EQ(cut_short.fragment(),
              "{\"processes\":{\"count\":1,\"measured\":1,\"complete\":false,\"top_memory\":["
              "{\"name\":\"a\",\"working_set_mb\":0.00}]}}");
}

TEST(ProcessesFragment, TiesKeepTheEarlierProcess) {
    FakeSnapshot snapshot;
    for (int i = 0; i < 9; ++i) snapshot.entries.push_back(measured(u"large", 100u << 20));
    snapshot.entries.push_back(measured(u"first", 5u << 20));
    snapshot.entries.push_back(measured(u"second", 5u << 20));
    const std::string fragment = snapshot.fragment();
    EXPECT_NE(fragment.find("{\"name\":\"first\",\"working_set_mb\":5.00}]}}"), std::string::npos)
        << fragment;
    EXPECT_EQ(fragment.find("second"), std::string::npos);
}

TEST(ProcessesFragment, TopTenMatchesAStableSortOfEveryMeasuredProcess) {
    // Many ties and unmeasured entries mixed in; the reference keeps all and sorts stably.
    FakeSnapshot snapshot;
    std::vector<std::pair<std::string, uint64_t>> reference;
    uint32_t seed = 12345;
    for (int i = 0; i < 300; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::string name = "p" + std::to_string(i);
        if (seed % 7 == 0) {
            snapshot.entries.push_back(unopened(WideString(name.begin(), name.end())));
            continue;
        }
        const uint64_t bytes = static_cast<uint64_t>((seed >> 8) % 16) << 20;
        snapshot.entries.push_back(measured(WideString(name.begin(), name.end()), bytes));
        reference.emplace_back(name, bytes);
    }
    std::stable_sort(reference.begin(), reference.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string expected_top;
    for (size_t i = 0; i < 10; ++i) {
        if (i > 0) expected_top += ',';
        expected_top += "{\"name\":\"" + reference[i].first +
                        "\",\"working_set_mb\":" + std::to_string(reference[i].second >> 20) +
                        ".00}";
    }
    const std::string fragment = snapshot.fragment();
    EXPECT_NE(fragment.find("\"measured\":" + std::to_string(reference.size()) + ","),
              std::string::npos);
    EXPECT_NE(fragment.find("\"top_memory\":[" + expected_top + "]}}"), std::string::npos)
        << fragment;
}

TEST(ProcessesFragment, NamesAreCutAndWrittenInUtf8) {
    FakeSnapshot snapshot;
    snapshot.entries = {measured(WideString(41, u'x') + u".exe", 3u << 20),
                        measured(u"\u00e9diteur-\u6587\u5b57.exe", 2u << 20),
                        measured(u"quote\"back\\slash.exe", 1u << 20)};
    EXPECT_EQ(snapshot.fragment(),
              "{\"processes\":{\"count\":3,\"measured\":3,\"complete\":true,\"top_memory\":["
              "{\"name\":\"" +
                  std::string(40, 'x') +
                  "\",\"working_set_mb\":3.00},"
                  "{\"name\":\"\xC3\xA9"
                  "diteur-\xE6\x96\x87\xE5\xAD\x97.exe\",\"working_set_mb\":2.00},"
                  "{\"name\":\"quote\\\"back\\\\slash.exe\",\"working_set_mb\":1.00}]}}");
}

}  // namespace
