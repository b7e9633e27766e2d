#include "collectors/events.h"

JsonFragment events_fragment(const EventWalk& walk) {
    uint32_t count = 0;
    bool complete = false;
    const bool opened = walk([&](EventStep step) {
        switch (step) {
            case EventStep::Event:
                ++count;
                // Whether a further event exists is not asked: at the limit the list counts
                // as cut short.
                return count < kEventLimit;
            case EventStep::End:
                complete = true;
                return false;
            case EventStep::NoEvent:
            case EventStep::Failed:
                return false;
        }
        return false;
    });
    if (!opened) {
        return "{\"events\":{\"system_errors_7d\":null,\"window_days\":7,\"complete\":false,"
               "\"limit\":64}}";
    }
    JsonFragment out = "{\"events\":{\"system_errors_7d\":";
    out += format_uint(count);
    out += ",\"window_days\":7,\"complete\":";
    out += complete ? "true" : "false";
    out += ",\"limit\":64}}";
    return out;
}

JsonFragment collect_events() {
    return events_fragment(walk_system_error_events);
}
