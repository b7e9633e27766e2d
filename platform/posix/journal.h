// POSIX back end: the system event log is the systemd journal. Critical and error events are
// entries of priority 0 to 3 (emergency to error).
#pragma once

#include <cstdint>

#include "platform/event_log.h"

// Walks the entries of priority 0 to 3 written less than seven days before now_usec
// (microseconds of the real-time clock), newest first. directory names a folder of journal
// files; nullptr is the local system journal. False, with nothing visited, when libsystemd
// cannot be loaded or no journal file could be opened.
bool walk_journal_error_events(const char* directory, uint64_t now_usec, const EventVisitor& visit);
