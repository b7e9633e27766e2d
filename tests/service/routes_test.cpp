// The one route table: which listener serves which path, exact paths before prefixes, and the
// Allow of a path whose routes take other methods.
#include <gtest/gtest.h>

#include "service/http/routes.h"

namespace {

RouteHandler named(const char* name) {
    return [name](const HttpHead&) {
        HttpResponse response;
        response.body = name;
        return answer_now(std::move(response));
    };
}

TEST(RouteTable, EachListenerItsRoutesExactPathsFirst) {
    const RouteTable table({
        {"*", "/*", named("console"), "console", kConsoleListener, nullptr},
        {"POST", "/api/engine", named("engine"), "engine", kIntakeListener, nullptr},
        {"GET", "/healthz", named("healthz"), "healthz", kIntakeListener, nullptr},
        {"HEAD", "/healthz", named("healthz head"), "healthz", kIntakeListener, nullptr},
        {"GET", "/metrics", named("metrics"), "metrics", kMetricsListener, nullptr},
        {"GET", "/api/*", named("api prefix"), "api", kConsoleListener, nullptr},
    });
    struct Row {
        const char* name;
        unsigned listener;
        const char* method;
        const char* target;
        const char* route;  // the route's metrics name; "" for none
        const char* allow;  // for a path whose routes take other methods
    };
    const unsigned shared = kIntakeListener | kConsoleListener;
    const Row rows[] = {
        {"the intake's path", kIntakeListener, "POST", "/api/engine", "engine", ""},
        {"another method", kIntakeListener, "GET", "/api/engine", "", "POST"},
        {"a trailing slash is another path", kIntakeListener, "POST", "/api/engine/", "", ""},
        {"a query on the intake's path", kIntakeListener, "POST", "/api/engine?x=1", "", ""},
        {"two methods on a path", kIntakeListener, "PUT", "/healthz", "", "GET, HEAD"},
        {"no such path", kIntakeListener, "GET", "/nothing", "", ""},
        {"a query is part of the target", kIntakeListener, "GET", "/healthz?x=1", "", ""},
        {"the console takes the rest of its listener", kConsoleListener, "DELETE", "/anything",
         "console", ""},
        {"the longer prefix first", kConsoleListener, "GET", "/api/cases", "api", ""},
        {"a prefix takes only its method", kConsoleListener, "POST", "/api/cases", "console", ""},
        {"no intake on the console's own listener", kConsoleListener, "POST", "/api/engine",
         "console", ""},
        {"one listener for both: the intake's path", shared, "POST", "/api/engine", "engine", ""},
        {"one listener for both: a known path is not the console's", shared, "GET", "/api/engine",
         "", "POST"},
        {"one listener for both: the rest", shared, "GET", "/", "console", ""},
        {"the metrics only on theirs", kIntakeListener, "GET", "/metrics", "", ""},
        {"the metrics listener", kMetricsListener, "GET", "/metrics", "metrics", ""},
    };
    for (const Row& row : rows) {
        const RouteTable::Match match = table.match(row.listener, row.method, row.target);
        EXPECT_EQ(match.route ? match.route->metrics_name : "", row.route) << row.name;
        EXPECT_EQ(match.allow, match.route ? "" : row.allow) << row.name;
        EXPECT_EQ(match.same_path != nullptr, std::string(row.allow) != "") << row.name;
    }
}

}  // namespace
