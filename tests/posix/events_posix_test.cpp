// Journal files for these tests are written by systemd-journal-remote from journal export
// text, with the entries' real-time stamps set by the test.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "collectors/events.h"
#include "platform/posix/journal.h"
#include "tests/test_directory.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kHourUsec = 3600ull * 1000000;
constexpr uint64_t kDayUsec = 24 * kHourUsec;

std::string journal_remote_program() {
    for (const char* candidate :
         {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

class JournalDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        now_usec_ =
            static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    }

    // Adds one entry written age_usec before now; priority -1 leaves the field out. Entries
    // are added oldest first, as a journal stores them.
    void add_entry(int priority, uint64_t age_usec) {
        export_ += "__REALTIME_TIMESTAMP=" + std::to_string(now_usec_ - age_usec) + "\n";
        export_ += "__MONOTONIC_TIMESTAMP=" + std::to_string(++entries_) + "\n";
        export_ += "MESSAGE=entry " + std::to_string(entries_) + "\n";
        if (priority >= 0) export_ += "PRIORITY=" + std::to_string(priority) + "\n";
        export_ += "\n";
    }
    // Writes the entries added so far into one journal file of the directory.
    void write_journal() {
        const std::string program = journal_remote_program();
        ASSERT_FALSE(program.empty()) << "systemd-journal-remote is not installed";
        const fs::path input = directory_ / "entries.export";
        std::ofstream(input, std::ios::binary) << export_;
        const std::string command = "'" + program + "' --output='" +
                                    (directory_ / "test.journal").string() + "' '" +
                                    input.string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        fs::remove(input);
    }
    std::string fragment(const fs::path& directory) const {
        return events_fragment([&](const EventVisitor& visit) {
            return walk_journal_error_events(directory.c_str(), now_usec_, visit);
        });
    }
    std::string fragment() const { return fragment(directory_); }

    TestDirectory temporary_{"vatreluxino-journal"};
    const fs::path& directory_ = temporary_.path();
    uint64_t now_usec_ = 0;
    std::string export_;
    int entries_ = 0;
};

TEST_F(JournalDirectory, CountsEmergencyToErrorEntriesOfTheLastSevenDays) {
    add_entry(3, 8 * kDayUsec);              // older than the window
    add_entry(2, 7 * kDayUsec + kHourUsec);  // just outside
    add_entry(2, 7 * kDayUsec - kHourUsec);  // just inside
    for (int priority = 0; priority <= 7; ++priority) add_entry(priority, 2 * kHourUsec);
    add_entry(-1, kHourUsec);  // no priority at all
    add_entry(3, 0);
    write_journal();
    EXPECT_EQ(
        fragment(),
        "{\"events\":{\"system_errors_7d\":6,\"window_days\":7,\"complete\":true,\"limit\":64}}");
}

TEST_F(JournalDirectory, WarningsAndOlderErrorsAloneCountZero) {
    add_entry(1, 30 * kDayUsec);
    add_entry(4, kHourUsec);
    add_entry(6, kHourUsec);
    write_journal();
    EXPECT_EQ(
        fragment(),
        "{\"events\":{\"system_errors_7d\":0,\"window_days\":7,\"complete\":true,\"limit\":64}}");
}

TEST_F(JournalDirectory, SixtyThreeErrorsAreCompleteAndMoreAreCutAtTheLimit) {
    for (int i = 0; i < 63; ++i) add_entry(3, kDayUsec);
    write_journal();
    EXPECT_EQ(
        fragment(),
        "{\"events\":{\"system_errors_7d\":63,\"window_days\":7,\"complete\":true,\"limit\":64}}");

    export_.clear();
    for (int i = 0; i < 70; ++i) add_entry(i % 4, kDayUsec);
    fs::remove(directory_ / "test.journal");
    write_journal();
    EXPECT_EQ(
        fragment(),
        "{\"events\":{\"system_errors_7d\":64,\"window_days\":7,\"complete\":false,\"limit\":64}}");
}

TEST_F(JournalDirectory, NoJournalFileMeansTheQueryCannotBeOpened) {
    const std::string fixed =
        "{\"events\":{\"system_errors_7d\":null,\"window_days\":7,\"complete\":false,\"limit\":64}"
        "}";
    EXPECT_EQ(fragment(), fixed);  // an empty directory
    EXPECT_EQ(fragment(directory_ / "missing"), fixed);
    std::ofstream(directory_ / "broken.journal") << "not a journal file";
    EXPECT_EQ(fragment(), fixed);
}

}  // namespace
