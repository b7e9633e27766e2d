// Module 18-events: how many critical and error events the system log holds for the last
// seven days, counted up to a limit. No event content is read.
#pragma once

#include <functional>

#include "json/json_text.h"
#include "platform/event_log.h"

// The most events that are counted.
inline constexpr uint32_t kEventLimit = 64;

// A walk over the system error events (walk_system_error_events or a stand-in).
using EventWalk = std::function<bool(const EventVisitor&)>;

// {"events":{...}}: counts the walk's events up to the limit; complete only when the walk
// reached its end before the limit. A query that cannot be opened gives the fixed text with
// a null count. Never empty.
JsonFragment events_fragment(const EventWalk& walk);

// The collector: reads this machine and returns its fragment.
JsonFragment collect_events();
