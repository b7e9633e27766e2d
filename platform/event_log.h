// The system event log: critical and error events of the last seven days, newest first,
// walked one event at a time. Only their number matters; no event content is read.
#pragma once

#include <cstdint>
#include <functional>

// How far back the walk looks: seven days.
inline constexpr uint64_t kEventWindowMs = 604800000;

// The outcome of one request for the next event.
enum class EventStep : uint8_t {
    Event,    // one more matching event
    NoEvent,  // the request succeeded but returned no event
    End,      // the result is exhausted
    Failed,   // the request timed out or failed
};

// Called once per request; returns false to stop the walk.
using EventVisitor = std::function<bool(EventStep)>;

// Opens the query and hands every step to visit until visit returns false. False when the
// query cannot be opened; nothing is visited then. Every handle is closed before it returns.
bool walk_system_error_events(const EventVisitor& visit);
