#include "service/console/router.h"

#include <string_view>
#include <vector>

#include "service/cases/credentials.h"
#include "service/console/handlers.h"
#include "service/console/replies.h"

namespace console {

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

// A webhook endpoint's id: "whe_" and 16 lower-case hex digits.
bool endpoint_identifier(std::string_view text) {
    if (text.size() != 20 || text.substr(0, 4) != "whe_") return false;
    for (char c : text.substr(4)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A delivery's number: 1 to 18 digits, no leading zero.
bool delivery_number(std::string_view text) {
    if (text.empty() || text.size() > 18 || text[0] == '0') return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Each parameter of the console's paths with its own 404.
const std::vector<http::PathParameter> kParameters = {
    {"case", cases::valid_case_id, "no_such_case"},
    {"scan", plain_identifier, "no_such_report"},
    {"account", valid_account_name, "no_such_account"},
    {"endpoint", endpoint_identifier, "no_such_webhook"},
    {"delivery", delivery_number, "no_such_delivery"},
};

struct ConsoleRoute {
    const char* method;
    http::PathPattern path;  // {case}, {scan} and {account} stand for a parameter
    Access access;
    ConsoleHandler handler;
};

// In the order Allow lists a path's methods.
const ConsoleRoute kRoutes[] = {
    {"GET", {"/api/session", &kParameters}, Access::SignedIn, show_session},
    {"POST", {"/api/session", &kParameters}, Access::Anyone, sign_in},
    {"DELETE", {"/api/session", &kParameters}, Access::SignedInOrNobody, sign_out},
    {"POST", {"/api/password", &kParameters}, Access::SignedIn, change_password},
    {"GET", {"/api/cases", &kParameters}, Access::SignedIn, list_cases},
    {"POST", {"/api/cases", &kParameters}, Access::SignedIn, create_case},
    {"GET", {"/api/cases/{case}", &kParameters}, Access::SignedIn, show_case},
    {"DELETE", {"/api/cases/{case}", &kParameters}, Access::SignedIn, delete_case},
    {"POST", {"/api/cases/{case}/close", &kParameters}, Access::SignedIn, close_case},
    {"PUT", {"/api/cases/{case}/result", &kParameters}, Access::SignedIn, save_result},
    {"POST", {"/api/cases/{case}/result/publish", &kParameters}, Access::SignedIn, publish_result},
    {"POST",
     {"/api/cases/{case}/result/withdraw", &kParameters},
     Access::SignedIn,
     withdraw_result},
    {"GET", {"/api/cases/{case}/reports/{scan}", &kParameters}, Access::SignedIn, open_report},
    {"GET",
     {"/api/cases/{case}/reports/{scan}/download", &kParameters},
     Access::SignedIn,
     download_report},
    {"GET", {"/api/reports/latest", &kParameters}, Access::SignedIn, latest_reports},
    {"GET", {"/api/audit", &kParameters}, Access::Admin, audit_page},
    {"GET", {"/api/users", &kParameters}, Access::Admin, list_users},
    {"POST", {"/api/users/{account}/disable", &kParameters}, Access::Admin, disable_user},
    {"GET", {"/api/webhooks", &kParameters}, Access::Admin, list_webhooks},
    {"POST", {"/api/webhooks", &kParameters}, Access::Admin, add_webhook},
    {"DELETE", {"/api/webhooks/{endpoint}", &kParameters}, Access::Admin, remove_webhook},
    {"POST", {"/api/webhooks/{endpoint}/rotate", &kParameters}, Access::Admin, rotate_webhook},
    {"POST", {"/api/webhooks/{endpoint}/test", &kParameters}, Access::Admin, test_webhook},
    {"POST", {"/api/webhooks/{endpoint}/enable", &kParameters}, Access::Admin, enable_webhook},
    {"GET",
     {"/api/webhooks/{endpoint}/deliveries", &kParameters},
     Access::Admin,
     webhook_deliveries},
    {"POST",
     {"/api/webhooks/{endpoint}/deliveries/{delivery}/retry", &kParameters},
     Access::Admin,
     retry_webhook_delivery},
    {"POST", {"/api/webhooks/{endpoint}/replay", &kParameters}, Access::Admin, replay_webhook},
};

// The routes whose path has the request path's shape (a parameter's place takes any
// segment), with the parameters; refusal: a parameter's segment that cannot be one, on the
// way along a path of the table.
struct Shape {
    std::vector<const ConsoleRoute*> routes;
    http::PathArgs args;
    const char* refusal = nullptr;
};

Shape shape_of(std::string_view path) {
    Shape shape;
    for (const ConsoleRoute& route : kRoutes) {
        http::PathArgs args;
        const http::PathPattern::Walk walk = route.path.walk(path, &args);
        if (!walk.along) continue;
        if (!shape.refusal) shape.refusal = walk.refusal;
        if (!walk.shaped) continue;
        shape.routes.push_back(&route);
        if (args.size() > 0) shape.args = std::move(args);
    }
    return shape;
}

http::HttpResponse method_not_allowed(const std::string& allow) {
    http::HttpResponse refused = http::error(405, "method_not_allowed");
    refused.headers.emplace_back("Allow", allow);
    return refused;
}

// The request's session, when it has one that has not ended (one that has is deleted).
std::optional<SignedIn> signed_in(ConsoleContext& console, const http::HttpRequest& request,
                                  int64_t now) {
    const std::optional<std::string> cookie = request.head.field("Cookie");
    if (!cookie) return std::nullopt;
    const std::optional<std::string> token = cookie_value(*cookie, kSessionCookie);
    if (!token || token->size() != 64) return std::nullopt;
    SignedIn who;
    who.token = *token;
    who.key = session_key(*token);
    store::SessionRecord session;
    if (console.store.find_session(who.key, session) != store::StoreStatus::Ok) return std::nullopt;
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

ConsoleResult route_console(ConsoleContext& console, const http::HttpRequest& request,
                            int64_t now) {
    const http::HttpHead& head = request.head;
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
        return http::error(403, "cross_site_request");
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
        return route->handler(console, {request, nullptr, now, std::move(shape.args)});
    }

    const std::optional<SignedIn> who = signed_in(console, request, now);
    if (!who) {
        if (route && route->access == Access::SignedInOrNobody) {
            return route->handler(console, {request, nullptr, now, std::move(shape.args)});
        }
        return http::error(401, "not_signed_in");
    }
    if (changes) {
        const std::optional<std::string> token = head.field("X-CSRF-Token");
        if (!token || !tokens_equal(*token, csrf_token_for(who->token))) {
            return http::error(403, "request_token_missing_or_wrong");
        }
    }
    if (shape.routes.empty()) return http::error(404, shape.refusal ? shape.refusal : "not_found");
    if (admin_only && !who->admin) return http::error(403, "admin_only");
    if (shape.refusal) return http::error(404, shape.refusal);
    if (!route) return method_not_allowed(allow);
    return route->handler(console, {request, &*who, now, std::move(shape.args)});
}

}  // namespace console
