// POSIX back end: error events from the systemd journal.
#include "platform/event_log.h"

#include <time.h>

#include <memory>

#include "platform/posix/journal.h"
#include "platform/posix/systemd_library.h"

namespace {

EventStep next_entry(const SystemdLibrary& systemd, sd_journal* journal, uint64_t oldest_usec) {
    const int moved = systemd.journal_previous(journal);
    if (moved < 0) return EventStep::Failed;
    if (moved == 0) return EventStep::End;
    uint64_t written_usec = 0;
    if (systemd.journal_get_realtime_usec(journal, &written_usec) < 0) return EventStep::Failed;
    // Newest first: the first entry older than the window ends it.
    return written_usec >= oldest_usec ? EventStep::Event : EventStep::End;
}

}  // namespace

bool walk_journal_error_events(const char* directory, uint64_t now_usec,
                               const EventVisitor& visit) {
    const SystemdLibrary* systemd = systemd_library();
    if (systemd == nullptr) return false;
    sd_journal* opened = nullptr;
    const int result =
        directory != nullptr
            ? systemd->journal_open_directory(&opened, directory, 0)
            : systemd->journal_open(&opened, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
    if (result < 0) return false;
    const std::unique_ptr<sd_journal, decltype(systemd->journal_close)> journal(
        opened, systemd->journal_close);
    // Opening succeeds without any readable file; the files opened take up space.
    uint64_t usage = 0;
    if (systemd->journal_get_usage(journal.get(), &usage) < 0 || usage == 0) return false;
    // Matches on one field are alternatives of each other.
    for (const char* match : {"PRIORITY=0", "PRIORITY=1", "PRIORITY=2", "PRIORITY=3"}) {
        if (systemd->journal_add_match(journal.get(), match, 0) < 0) return false;
    }
    if (systemd->journal_seek_tail(journal.get()) < 0) return false;
    const uint64_t window_usec = kEventWindowMs * 1000;
    const uint64_t oldest_usec = now_usec > window_usec ? now_usec - window_usec : 0;
    while (visit(next_entry(*systemd, journal.get(), oldest_usec))) {
    }
    return true;
}

bool walk_system_error_events(const EventVisitor& visit) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t now_usec =
        static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
    return walk_journal_error_events(nullptr, now_usec, visit);
}
