// Windows back end: the System event log through the event log API.
#include "platform/event_log.h"

#include <windows.h>
#include <winevt.h>

#include "platform/win32/unique_handle.h"

namespace {

// Critical (1) and error (2) events created at most seven days (604800000 ms) ago.
constexpr wchar_t kQuery[] =
    L"*[System[(Level=1 or Level=2) and TimeCreated[timediff(@SystemTime) <= 604800000]]]";
// A slow log service ends the walk instead of holding the worker.
constexpr DWORD kNextTimeoutMs = 200;

// Event log handles are closed with EvtClose, not CloseHandle.
using EventHandle = ScopedHandle<EVT_HANDLE, &::EvtClose>;

EventStep next_event(EVT_HANDLE results) {
    EVT_HANDLE event = nullptr;
    DWORD returned = 0;
    if (!::EvtNext(results, 1, &event, kNextTimeoutMs, 0, &returned)) {
        return ::GetLastError() == ERROR_NO_MORE_ITEMS ? EventStep::End : EventStep::Failed;
    }
    if (returned == 0) return EventStep::NoEvent;
    const EventHandle closed(event);
    return EventStep::Event;
}

}  // namespace

bool walk_system_error_events(const EventVisitor& visit) {
    // Newest events first, from the channel named by the path.
    const EventHandle results(
        ::EvtQuery(nullptr, L"System", kQuery, EvtQueryChannelPath | EvtQueryReverseDirection));
    if (results.get() == nullptr) return false;
    while (visit(next_event(results.get()))) {
    }
    return true;
}
