#include "service/console/router.h"

#include <string_view>
#include <vector>

#include "service/cases/credentials.h"
#include "service/console/handlers.h"
#include "service/console/replies.h"

namespace {

constexpr const char* kSessionCookie = "__Host-session";
// A session's last use is written at most this often (polling pages would write every time).
constexpr int64_t kLastSeenResolution = 60;

enum class Access {
    Anyone,            // no session looked up
    SignedIn,          // a session: without one, 401
    SignedInOrNobody,  // the handler is called without a session too (sign-out: nothing to end)
    Admin,             // a session of an administrator: else 403
};

struct ConsoleRoute {
    const char* method;
    const char* path;  // segments; {case}, {scan} and {account} stand for a parameter
    Access access;
    ConsoleHandler handler;
};

// In the order Allow lists a path's methods.
const ConsoleRoute kRoutes[] = {
    {"GET", "/api/session", Access::SignedIn, show_session},
    {"POST", "/api/session", Access::Anyone, sign_in},
    {"DELETE", "/api/session", Access::SignedInOrNobody, sign_out},
    {"POST", "/api/password", Access::SignedIn, change_password},
    {"GET", "/api/cases", Access::SignedIn, list_cases},
    {"POST", "/api/cases", Access::SignedIn, create_case},
    {"GET", "/api/cases/{case}", Access::SignedIn, show_case},
    {"DELETE", "/api/cases/{case}", Access::SignedIn, delete_case},
    {"POST", "/api/cases/{case}/close", Access::SignedIn, close_case},
    {"PUT", "/api/cases/{case}/result", Access::SignedIn, save_result},
    {"POST", "/api/cases/{case}/result/publish", Access::SignedIn, publish_result},
    {"POST", "/api/cases/{case}/result/withdraw", Access::SignedIn, withdraw_result},
    {"GET", "/api/cases/{case}/reports/{scan}", Access::SignedIn, open_report},
    {"GET", "/api/cases/{case}/reports/{scan}/download", Access::SignedIn, download_report},
    {"GET", "/api/reports/latest", Access::SignedIn, latest_reports},
    {"GET", "/api/audit", Access::Admin, audit_page},
    {"GET", "/api/users", Access::Admin, list_users},
    {"POST", "/api/users/{account}/disable", Access::Admin, disable_user},
};

// Scan identifiers in a path: letters, digits and '-' only.
bool plain_identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-')) {
            return false;
        }
    }
    return true;
}

struct Parameter {
    std::string_view name;
    bool (*valid)(std::string_view);
    const char* refusal;  // the 404's error when the segment cannot be one
};
const Parameter kParameters[] = {
    {"{case}", valid_case_id, "no_such_case"},
    {"{scan}", plain_identifier, "no_such_report"},
    {"{account}", valid_account_name, "no_such_account"},
};

std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 1;
    while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The routes whose path has the request path's shape (a parameter's place takes any
// segment), with the parameters; refusal: a parameter's segment that cannot be one, on the
// way through a path of the table.
struct Shape {
    std::vector<const ConsoleRoute*> routes;
    std::vector<std::string> params;
    const char* refusal = nullptr;
};

Shape shape_of(std::string_view path) {
    Shape shape;
    const std::vector<std::string_view> parts = segments(path);
    for (const ConsoleRoute& route : kRoutes) {
        const std::vector<std::string_view> pattern = segments(route.path);
        std::vector<std::string> params;
        const char* refusal = nullptr;
        bool literal_differs = false;
        for (size_t i = 0; i < std::min(pattern.size(), parts.size()) && !literal_differs; ++i) {
            const Parameter* parameter = nullptr;
            for (const Parameter& candidate : kParameters) {
                if (pattern[i] == candidate.name) parameter = &candidate;
            }
            if (!parameter) {
                literal_differs = pattern[i] != parts[i];
                continue;
            }
            if (!refusal && !parameter->valid(parts[i])) refusal = parameter->refusal;
            params.emplace_back(parts[i]);
        }
        if (literal_differs) continue;
        if (!shape.refusal) shape.refusal = refusal;
        if (pattern.size() != parts.size()) continue;
        shape.routes.push_back(&route);
        shape.params = std::move(params);
    }
    return shape;
}

HttpResponse method_not_allowed(const std::string& allow) {
    HttpResponse refused = error(405, "method_not_allowed");
    refused.headers.emplace_back("Allow", allow);
    return refused;
}

// The request's session, when it has one that has not ended (one that has is deleted).
std::optional<SignedIn> signed_in(ConsoleContext& console, const HttpRequest& request,
                                  int64_t now) {
    const std::optional<std::string> cookie = request.head.field("Cookie");
    if (!cookie) return std::nullopt;
    const std::optional<std::string> token = cookie_value(*cookie, kSessionCookie);
    if (!token || token->size() != 64) return std::nullopt;
    SignedIn who;
    who.token = *token;
    who.key = session_key(*token);
    SessionRecord session;
    if (console.store.find_session(who.key, session) != StoreStatus::Ok) return std::nullopt;
    if (session.disabled ||
        !session_alive(session.created_at, session.last_seen, now, console.settings.sessions)) {
        console.store.delete_session(who.key);
        return std::nullopt;
    }
    if (now - session.last_seen >= kLastSeenResolution) console.store.touch_session(who.key, now);
    who.account = session.account;
    who.admin = session.admin;
    return who;
}

}  // namespace

ConsoleResult route_console(ConsoleContext& console, const HttpRequest& request, int64_t now) {
    const HttpHead& head = request.head;
    const std::string path = head.path();
    const std::string& method = head.method;

    // The pages' own files.
    if (path != "/api" && path.rfind("/api/", 0) != 0) {
        if (method != "GET") return method_not_allowed("GET");
        return static_file(console, {request, nullptr, now, {}});
    }

    // A request that changes something must come from the console's own pages.
    const bool changes = method != "GET" && method != "HEAD";
    if (changes && !same_origin(head.field("Origin"), head.field("Sec-Fetch-Site"),
                                head.field("Host").value_or(""), head.tls)) {
        return error(403, "cross_site_request");
    }

    Shape shape = shape_of(path);
    const ConsoleRoute* route = nullptr;
    std::string allow;
    bool admin_only = !shape.routes.empty();
    for (const ConsoleRoute* candidate : shape.routes) {
        if (candidate->method == method) route = candidate;
        allow += (allow.empty() ? "" : ", ") + std::string(candidate->method);
        admin_only = admin_only && candidate->access == Access::Admin;
    }
    if (route && route->access == Access::Anyone) {
        return route->handler(console, {request, nullptr, now, shape.params});
    }

    const std::optional<SignedIn> who = signed_in(console, request, now);
    if (!who) {
        if (route && route->access == Access::SignedInOrNobody) {
            return route->handler(console, {request, nullptr, now, shape.params});
        }
        return error(401, "not_signed_in");
    }
    if (changes) {
        const std::optional<std::string> token = head.field("X-CSRF-Token");
        if (!token || !tokens_equal(*token, csrf_token_for(who->token))) {
            return error(403, "request_token_missing_or_wrong");
        }
    }
    if (shape.routes.empty()) return error(404, shape.refusal ? shape.refusal : "not_found");
    if (admin_only && !who->admin) return error(403, "admin_only");
    if (shape.refusal) return error(404, shape.refusal);
    if (!route) return method_not_allowed(allow);
    return route->handler(console, {request, &*who, now, std::move(shape.params)});
}
