// The one route table: which listener serves which path, exact paths before prefixes, and the
// Allow of a path whose routes take other methods.
#include <gtest/gtest.h>

#include "service/http/routes.h"

using http::kConsoleListener;
using http::kIntakeListener;
using http::PathPattern;
using http::RouteTable;

namespace {

http::RouteHandler named(const char* name) {
    return [name](const http::HttpHead&) {
        http::HttpResponse response;
        response.body = name;
        return http::answer_now(std::move(response));
    };
}

TEST(RouteTable, EachListenerItsRoutesExactPathsFirst) {
    const RouteTable table({
        {"*", "/*", named("console"), "console", kConsoleListener, nullptr},
        {"POST", "/api/engine", named("engine"), "engine", kIntakeListener, nullptr},
        {"GET", "/healthz", named("healthz"), "healthz", kIntakeListener, nullptr},
        {"HEAD", "/healthz", named("healthz head"), "healthz", kIntakeListener, nullptr},
        {"GET", "/metrics", named("metrics"), "metrics", http::kMetricsListener, nullptr},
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
        {"a query is the handler's", kIntakeListener, "POST", "/api/engine?x=1", "engine", ""},
        {"two methods on a path", kIntakeListener, "PUT", "/healthz", "", "GET, HEAD"},
        {"no such path", kIntakeListener, "GET", "/nothing", "", ""},
        {"the path alone is matched", kIntakeListener, "GET", "/healthz?x=1", "healthz", ""},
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
        {"the metrics listener", http::kMetricsListener, "GET", "/metrics", "metrics", ""},
    };
    for (const Row& row : rows) {
        const RouteTable::Match match = table.match(row.listener, row.method, row.target);
        EXPECT_EQ(match.route ? match.route->metrics_name : "", row.route) << row.name;
        EXPECT_EQ(match.allow, match.route ? "" : row.allow) << row.name;
        EXPECT_EQ(match.same_path != nullptr, std::string(row.allow) != "") << row.name;
    }
}

// One pattern for every table: literals, {name} parameters read by name and checked by their
// own validator, and the walk that the console's 404 per parameter reads.
TEST(PathPattern, ParametersAreReadByNameAndCheckedEach) {
    const std::vector<http::PathParameter> parameters = {
        {"case", [](std::string_view s) { return s.size() == 3; }, "no_such_case"},
        {"scan", [](std::string_view s) { return !s.empty(); }, "no_such_report"},
    };
    const PathPattern pattern("/api/cases/{case}/reports/{scan}", &parameters);
    struct Row {
        const char* path;
        bool matches, shaped, along;
        const char* refusal;  // "" for none
        const char* scan;     // param("scan") when matched
    };
    const Row rows[] = {
        {"/api/cases/abc/reports/S-1", true, true, true, "", "S-1"},
        {"/api/cases/abcd/reports/S-1", false, true, true, "no_such_case", ""},
        {"/api/cases/abc/reports/", false, true, true, "no_such_report", ""},
        {"/api/cases/abcd", false, false, true, "no_such_case", ""},
        {"/api/cases/abcd/other/S-1", false, false, false, "", ""},
        {"/api/cases/abc/reports/S-1/download", false, false, true, "", ""},
    };
    for (const Row& row : rows) {
        http::PathArgs args;
        const PathPattern::Walk walk = pattern.walk(row.path, &args);
        EXPECT_EQ(walk.matches, row.matches) << row.path;
        EXPECT_EQ(walk.shaped, row.shaped) << row.path;
        EXPECT_EQ(walk.along, row.along) << row.path;
        if (walk.along) {
            EXPECT_STREQ(walk.refusal ? walk.refusal : "", row.refusal) << row.path;
        }
        EXPECT_EQ(args.param("scan"), row.scan) << row.path;
        EXPECT_EQ(args.param("case"), row.matches ? "abc" : "") << row.path;
    }
    // A parameter no validator names never matches.
    EXPECT_FALSE(PathPattern("/api/cases/{case}").matches("/api/cases/abc"));
}

// A route's parameters reach its handler's head, the query left to the handler.
TEST(RouteTable, ARoutesParametersComeWithTheMatch) {
    const std::vector<http::PathParameter> parameters = {
        {"name", [](std::string_view s) { return !s.empty(); }, "not_found"}};
    const RouteTable table({
        {"GET", PathPattern("/files/{name}", &parameters), named("file"), "file", kIntakeListener,
         nullptr},
    });
    const RouteTable::Match match = table.match(kIntakeListener, "GET", "/files/a.txt?x=1");
    ASSERT_NE(match.route, nullptr);
    EXPECT_EQ(match.args.param("name"), "a.txt");
    EXPECT_EQ(table.match(kIntakeListener, "GET", "/files/").route, nullptr);
}

}  // namespace
