#include "collectors/events.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A walk that hands out scripted steps until the visitor stops it; counts the requests.
struct ScriptedLog {
    std::vector<EventStep> steps;
    bool opens = true;
    size_t requested = 0;
    EventWalk walk() {
        return [this](const EventVisitor& visit) {
            if (!opens) return false;
            while (requested < steps.size() && visit(steps[requested++])) {
            }
            return true;
        };
    }
};

std::vector<EventStep> events_then(size_t events, EventStep last) {
    std::vector<EventStep> steps(events, EventStep::Event);
    steps.push_back(last);
    return steps;
}

TEST(EventsFragment, CountsUpToTheLimitAndTellsWhetherTheResultWasReadToItsEnd) {
    struct Case {
        const char* what;
        std::vector<EventStep> steps;
        const char* count_and_complete;
        size_t requests;
    };
    const Case cases[] = {
        {"no matching event", events_then(0, EventStep::End),
         "\"system_errors_7d\":0,\"window_days\":7,\"complete\":true", 1},
        {"63 events", events_then(63, EventStep::End),
         "\"system_errors_7d\":63,\"window_days\":7,\"complete\":true", 64},
        // At the limit nothing more is asked, so an end right after it is never seen.
        {"exactly 64 events", events_then(64, EventStep::End),
         "\"system_errors_7d\":64,\"window_days\":7,\"complete\":false", 64},
        {"more than 64 events", events_then(200, EventStep::End),
         "\"system_errors_7d\":64,\"window_days\":7,\"complete\":false", 64},
        {"a wait that timed out", events_then(5, EventStep::Failed),
         "\"system_errors_7d\":5,\"window_days\":7,\"complete\":false", 6},
        {"a read that failed at once", events_then(0, EventStep::Failed),
         "\"system_errors_7d\":0,\"window_days\":7,\"complete\":false", 1},
        {"a read that returned no event", events_then(3, EventStep::NoEvent),
         "\"system_errors_7d\":3,\"window_days\":7,\"complete\":false", 4},
    };
    for (const Case& c : cases) {
        ScriptedLog log;
        log.steps = c.steps;
        EXPECT_EQ(events_fragment(log.walk()),
                  std::string("{\"events\":{") + c.count_and_complete + ",\"limit\":64}}")
            << c.what;
        EXPECT_EQ(log.requested, c.requests) << c.what;
    }
}

TEST(EventsFragment, AQueryThatCannotBeOpenedGivesTheFixedText) {
    ScriptedLog log;
    log.opens = false;
    EXPECT_EQ(events_fragment(log.walk()),
              "{\"events\":{\"system_errors_7d\":null,\"window_days\":7,\"complete\":false,"
              "\"limit\":64}}");
}

}  // namespace
