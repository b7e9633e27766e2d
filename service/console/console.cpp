#include "service/console/console.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "service/cases/audit.h"
#include "service/cases/cases.h"
#include "service/cases/codes.h"
#include "service/cases/credentials.h"
#include "service/cases/customer_text.h"
#include "service/cases/time.h"

using nlohmann::json;

namespace {

constexpr const char* kSessionCookie = "__Host-session";
// A session's last use is written at most this often (polling pages would write every time).
constexpr int64_t kLastSeenResolution = 60;
// The longest note a case may have.
constexpr size_t kMaxNoteBytes = 2000;

ConsoleResponse answer(unsigned status, json body) {
    ConsoleResponse response;
    response.status = status;
    response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

ConsoleResponse error(unsigned status, const std::string& reason) {
    return answer(status, json{{"error", reason}});
}

// 429 with the seconds to wait.
ConsoleResponse too_many(const std::string& reason, int64_t retry_after) {
    ConsoleResponse response = error(429, reason);
    response.headers.emplace_back("Retry-After", std::to_string(retry_after));
    return response;
}

ConsoleResponse no_content() {
    ConsoleResponse response;
    response.status = 204;
    response.content_type.clear();
    return response;
}

json time_or_null(const std::optional<int64_t>& seconds) {
    return seconds ? json(utc_text(*seconds)) : json(nullptr);
}

CaseFilter case_filter(const std::string& state) {
    return state == "open"     ? CaseFilter::Open
           : state == "closed" ? CaseFilter::Closed
                               : CaseFilter::All;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string url_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::string> query_value(const std::string& query, const std::string& name) {
    std::string_view rest = query;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('&'), rest.size());
        const std::string_view pair = rest.substr(0, end);
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
        const size_t equals = pair.find('=');
        const std::string key = url_decode(pair.substr(0, equals));
        if (key == name) {
            return equals == std::string_view::npos ? std::string()
                                                    : url_decode(pair.substr(equals + 1));
        }
    }
    return std::nullopt;
}

// Scan identifiers in a path or a file name: letters, digits and '-' only.
bool plain_identifier(const std::string& text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-')) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool json_content(const ConsoleRequest& request) {
    if (!request.content_type) return false;
    const std::string& type = *request.content_type;
    return type.rfind("application/json", 0) == 0 &&
           (type.size() == 16 || type[16] == ';' || type[16] == ' ');
}

// The body as a JSON object, or nullopt (a 400 or 415 in response).
std::optional<json> object_body(const ConsoleRequest& request, ConsoleResponse& refusal) {
    if (!json_content(request)) {
        refusal = error(415, "content_type_not_json");
        return std::nullopt;
    }
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refusal = error(400, "body_not_a_json_object");
        return std::nullopt;
    }
    return body;
}

const char* content_type_of(const std::string& name) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [extension, type] : types) {
        const std::string suffix = extension;
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return type;
        }
    }
    return nullptr;
}

// A path segment of a page file: a letter or digit first, then letters, digits, '.', '_',
// '-'; never "..".
bool plain_file_segment(const std::string& segment) {
    if (segment.empty() || segment.size() > 128 || segment.find("..") != std::string::npos) {
        return false;
    }
    for (size_t i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
    }
    return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> console_security_headers(bool tls) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    };
    if (tls) headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    return headers;
}

// ---- the console ---------------------------------------------------------------------------

Console::Console(std::unique_ptr<Store> store, ConsoleSettings settings)
    : store_(std::move(store)), settings_(std::move(settings)), limiter_(settings_.sign_in) {}

void Console::audit(const AuditEvent& event) {
    if (store_->insert_audit(event) != StoreStatus::Ok) {
        // Written to the log instead, so that the event is not lost without a trace.
        std::fprintf(stderr, "%s\n", audit_log_line(event, store_->last_error()).c_str());
        std::fflush(stderr);
    }
}

std::optional<Console::SignedIn> Console::signed_in(const ConsoleRequest& request, int64_t now) {
    if (!request.cookie) return std::nullopt;
    const std::optional<std::string> token = cookie_value(*request.cookie, kSessionCookie);
    if (!token || token->size() != 64) return std::nullopt;
    SignedIn who;
    who.token = *token;
    who.key = session_key(*token);
    SessionRecord session;
    if (store_->find_session(who.key, session) != StoreStatus::Ok) return std::nullopt;
    if (session.disabled ||
        !session_alive(session.created_at, session.last_seen, now, settings_.sessions)) {
        store_->delete_session(who.key);
        return std::nullopt;
    }
    if (now - session.last_seen >= kLastSeenResolution) store_->touch_session(who.key, now);
    who.account = session.account;
    who.admin = session.admin;
    return who;
}

ConsoleResult Console::handle(const ConsoleRequest& request, int64_t now) {
    const size_t question = request.target.find('?');
    const std::string path = request.target.substr(0, question);
    const std::string query =
        question == std::string::npos ? std::string() : request.target.substr(question + 1);
    if (path == "/api" || path.rfind("/api/", 0) == 0) return api(request, path, query, now);
    if (request.method != "GET") {
        ConsoleResponse refused = error(405, "method_not_allowed");
        refused.headers.emplace_back("Allow", "GET");
        return refused;
    }
    return static_file(path);
}

ConsoleResult Console::api(const ConsoleRequest& request, const std::string& path,
                           const std::string& query, int64_t now) {
    const std::vector<std::string> parts = split_path(path);  // "api", ...
    const std::string& method = request.method;
    const bool changes = method != "GET" && method != "HEAD";

    // A request that changes something must come from the console's own pages.
    if (changes &&
        !same_origin(request.origin, request.sec_fetch_site, request.host, request.tls)) {
        return error(403, "cross_site_request");
    }
    if (parts.size() == 2 && parts[1] == "session") {
        if (method == "POST") return sign_in(request, now);
    }

    const std::optional<SignedIn> who = signed_in(request, now);
    auto allowed = [&](const char* methods) {
        ConsoleResponse refused = error(405, "method_not_allowed");
        refused.headers.emplace_back("Allow", methods);
        return refused;
    };
    if (!who) {
        if (parts.size() == 2 && parts[1] == "session" && method == "DELETE") return no_content();
        return error(401, "not_signed_in");
    }
    if (changes &&
        (!request.csrf_token || !tokens_equal(*request.csrf_token, csrf_token_for(who->token)))) {
        return error(403, "request_token_missing_or_wrong");
    }
    const AuditEvent base{now, who->account, request.address, "", "", ""};
    const Actor actor{who->account, request.address};
    const AuditWriter write_audit = [this](const AuditEvent& event) { audit(event); };

    if (parts.size() == 2 && parts[1] == "session") {
        if (method == "GET") {
            return answer(200, {{"name", who->account},
                                {"admin", who->admin},
                                {"csrf_token", csrf_token_for(who->token)}});
        }
        if (method == "DELETE") {
            store_->delete_session(who->key);
            AuditEvent event = base;
            event.kind = audit_kind::sign_out;
            audit(event);
            ConsoleResponse response = no_content();
            response.headers.emplace_back("Set-Cookie", session_cookie(""));
            return response;
        }
        return allowed("GET, POST, DELETE");
    }
    if (parts.size() == 2 && parts[1] == "password") {
        if (method == "POST") return change_password(request, *who, now);
        return allowed("POST");
    }
    if (parts.size() >= 2 && parts[1] == "cases") {
        if (parts.size() == 2) {
            if (method == "GET") return list_cases(query);
            if (method == "POST") return create_case(request, *who, now);
            return allowed("GET, POST");
        }
        const std::string& id = parts[2];
        if (!valid_case_id(id)) return error(404, "no_such_case");
        if (parts.size() == 3) {
            if (method == "GET") return show_case(id);
            if (method == "DELETE") {
                const StoreStatus status = delete_case(*store_, write_audit, actor, id, now);
                if (status == StoreStatus::NotFound) return error(404, "no_such_case");
                if (status != StoreStatus::Ok) return error(503, "database_unavailable");
                return no_content();
            }
            return allowed("GET, DELETE");
        }
        if (parts.size() == 4 && parts[3] == "close") {
            if (method != "POST") return allowed("POST");
            const StoreStatus status = close_case(*store_, write_audit, actor, id, now);
            if (status == StoreStatus::NotFound) return error(404, "no_such_case");
            if (status != StoreStatus::Ok) return error(503, "database_unavailable");
            return no_content();
        }
        if ((parts.size() == 5 || (parts.size() == 6 && parts[5] == "download")) &&
            parts[3] == "reports") {
            if (method != "GET") return allowed("GET");
            return report(request, *who, id, parts[4], parts.size() == 6, now);
        }
        return error(404, "not_found");
    }
    if (parts.size() == 3 && parts[1] == "reports" && parts[2] == "latest") {
        if (method != "GET") return allowed("GET");
        return latest_reports(request, *who, query, now);
    }
    if (parts.size() == 2 && parts[1] == "audit") {
        if (!who->admin) return error(403, "admin_only");
        if (method != "GET") return allowed("GET");
        return list_audit(query);
    }
    if (parts.size() >= 2 && parts[1] == "users") {
        if (!who->admin) return error(403, "admin_only");
        if (parts.size() == 2) {
            if (method != "GET") return allowed("GET");
            return list_users();
        }
        if (parts.size() == 4 && parts[3] == "disable") {
            if (method != "POST") return allowed("POST");
            const std::string& name = parts[2];
            if (!valid_account_name(name)) return error(404, "no_such_account");
            if (name == who->account) return error(400, "cannot_disable_own_account");
            const StoreStatus status = disable_account(*store_, write_audit, actor, name, now);
            if (status == StoreStatus::NotFound) return error(404, "no_such_account");
            if (status != StoreStatus::Ok) return error(503, "database_unavailable");
            return no_content();
        }
    }
    return error(404, "not_found");
}

ConsoleResult Console::sign_in(const ConsoleRequest& request, int64_t now) {
    ConsoleResponse refusal;
    const std::optional<json> body = object_body(request, refusal);
    if (!body) return refusal;
    const auto name_member = body->find("name");
    const auto password_member = body->find("password");
    if (name_member == body->end() || !name_member->is_string() || password_member == body->end() ||
        !password_member->is_string()) {
        return error(400, "name_and_password_needed");
    }
    const std::string name = name_member->get<std::string>();
    std::string password = password_member->get<std::string>();
    const bool possible = valid_account_name(name);

    const int64_t wait = limiter_.reserve(request.address_key, now);
    if (wait > 0) {
        audit({now, possible ? name : "", request.address, audit_kind::sign_in_refused, "",
               std::string(audit_detail::retry_after) + ":" + std::to_string(wait)});
        return too_many("too_many_failed_sign_ins", wait);
    }

    AccountRecord account;
    const StoreStatus looked_up =
        possible ? store_->find_account(name, account) : StoreStatus::NotFound;
    if (looked_up == StoreStatus::Failed) {
        limiter_.settle(request.address_key, false, now);
        return error(503, "database_unavailable");
    }
    const bool found = looked_up == StoreStatus::Ok;
    const bool length_ok = password.size() <= kMaxPasswordLength;
    PasswordWork work;
    // The limiter's key for names that cannot exist: one bucket, not one per text sent.
    work.account = possible ? name : "";
    work.verify = [hash = found ? account.password_hash : std::string(), found,
                   password = std::move(password)] {
        // Without an account a dummy hash is checked, so that both take as long.
        return verify_password(found ? &hash : nullptr, password);
    };
    work.finish = [this, address = request.address, address_key = request.address_key, name, found,
                   admin = account.admin, disabled = account.disabled,
                   length_ok](bool right, int64_t at) {
        const bool usable = right && !disabled && length_ok;
        const char* failure = !found  ? audit_detail::no_such_account
                              : right ? audit_detail::account_disabled
                                      : audit_detail::wrong_password;
        return finish_sign_in(address, address_key, name, usable, admin, failure, at);
    };
    work.busy = [this, address_key = request.address_key](int64_t at) {
        limiter_.settle(address_key, false, at);
        return too_many("too_many_sign_ins_in_progress", 1);
    };
    return work;
}

ConsoleResponse Console::finish_sign_in(const std::string& address, const std::string& address_key,
                                        const std::string& name, bool usable, bool admin,
                                        const char* failure, int64_t now) {
    AuditEvent event{now, valid_account_name(name) ? name : "", address, "", "", ""};
    limiter_.settle(address_key, !usable, now);
    if (!usable) {
        event.kind = audit_kind::sign_in_failed;
        event.detail = failure;
        audit(event);
        return error(401, "wrong_name_or_password");
    }
    const std::string token = new_session_token();
    if (store_->insert_session({session_key(token), name, now, now, address}) != StoreStatus::Ok) {
        return error(503, "database_unavailable");
    }
    // Sessions that ended by time are removed when anyone signs in.
    store_->delete_ended_sessions(now - settings_.sessions.absolute_s,
                                  now - settings_.sessions.idle_s);
    event.kind = audit_kind::sign_in;
    audit(event);
    ConsoleResponse response =
        answer(200, {{"name", name}, {"admin", admin}, {"csrf_token", csrf_token_for(token)}});
    response.headers.emplace_back("Set-Cookie", session_cookie(token));
    return response;
}

ConsoleResult Console::change_password(const ConsoleRequest& request, const SignedIn& who,
                                       int64_t now) {
    ConsoleResponse refusal;
    const std::optional<json> body = object_body(request, refusal);
    if (!body) return refusal;
    const auto current = body->find("current");
    const auto chosen = body->find("new");
    if (current == body->end() || !current->is_string() || chosen == body->end() ||
        !chosen->is_string()) {
        return error(400, "current_and_new_needed");
    }
    std::string new_password = chosen->get<std::string>();
    if (!acceptable_password(new_password)) {
        return error(400, "password_must_be_12_to_256_bytes_without_control_characters");
    }
    AccountRecord account;
    if (store_->find_account(who.account, account) != StoreStatus::Ok) {
        return error(503, "database_unavailable");
    }
    const int64_t wait = limiter_.reserve(request.address_key, now);
    if (wait > 0) return too_many("too_many_failed_sign_ins", wait);

    // The new hash is made on the pool too, once the current password is right.
    auto new_hash = std::make_shared<std::string>();
    PasswordWork work;
    work.account = who.account;
    work.verify = [hash = account.password_hash, current = current->get<std::string>(),
                   new_password = std::move(new_password), new_hash] {
        if (!verify_password(&hash, current)) return false;
        *new_hash = hash_password(new_password);
        return true;
    };
    work.finish = [this, address = request.address, address_key = request.address_key, who,
                   new_hash](bool right, int64_t at) {
        limiter_.settle(address_key, !right, at);
        if (!right) {
            audit({at, who.account, address, audit_kind::password_change_failed, "",
                   audit_detail::wrong_password});
            return error(403, "current_password_wrong");
        }
        if (new_hash->empty()) return error(503, "out_of_memory");
        if (store_->set_password(who.account, *new_hash, who.key) != StoreStatus::Ok) {
            return error(503, "database_unavailable");
        }
        audit({at, who.account, address, audit_kind::password_changed, "", ""});
        return no_content();
    };
    work.busy = [this, address_key = request.address_key](int64_t at) {
        limiter_.settle(address_key, false, at);
        return too_many("too_many_sign_ins_in_progress", 1);
    };
    return work;
}

ConsoleResponse Console::list_cases(const std::string& query) {
    const std::string state = query_value(query, "state").value_or("all");
    if (state != "open" && state != "closed" && state != "all") return error(400, "bad_state");
    std::vector<CaseListing> listed;
    if (store_->list_cases(CaseQuery{case_filter(state), query_value(query, "q").value_or("")},
                           listed) != StoreStatus::Ok) {
        return error(503, "database_unavailable");
    }
    json cases = json::array();
    for (const CaseListing& entry : listed) {
        const CaseRecord& c = entry.record;
        json last = nullptr;
        if (entry.latest) {
            last = {{"scan_id", entry.latest->scan_id},
                    {"received_at", utc_text(entry.latest->received_at)},
                    {"scan_status", entry.latest->scan_status}};
        }
        cases.push_back({{"id", c.id},
                         {"note", c.note},
                         {"state", c.state == CaseState::Open ? "open" : "closed"},
                         {"created_at", utc_text(c.created_at)},
                         {"expires_at", time_or_null(c.expires_at)},
                         {"report_count", c.report_count},
                         {"last_report", last}});
    }
    return answer(200, {{"cases", cases}});
}

ConsoleResponse Console::latest_reports(const ConsoleRequest& request, const SignedIn& who,
                                        const std::string& query, int64_t now) {
    const std::string state = query_value(query, "state").value_or("all");
    if (state != "open" && state != "closed" && state != "all") return error(400, "bad_state");
    std::vector<LatestReport> latest;
    if (store_->latest_reports(CaseQuery{case_filter(state), query_value(query, "q").value_or("")},
                               settings_.case_list_reports, latest) != StoreStatus::Ok) {
        return error(503, "database_unavailable");
    }
    // One entry for the whole read: the list's background read, not a person opening a report.
    audit({now, who.account, request.address, audit_kind::case_list_reports_read, "",
           std::string(audit_detail::reports) + ":" + std::to_string(latest.size())});
    json reports = json::array();
    for (LatestReport& report : latest) {
        reports.push_back({{"case_id", std::move(report.case_id)},
                           {"scan_id", std::move(report.scan_id)},
                           {"text", std::move(report.scan_bytes)}});
    }
    return answer(200, {{"reports", reports}});
}

ConsoleResponse Console::create_case(const ConsoleRequest& request, const SignedIn& who,
                                     int64_t now) {
    ConsoleResponse refusal;
    const std::optional<json> body = object_body(request, refusal);
    if (!body) return refusal;
    std::string note;
    int64_t days = kDefaultCaseExpiresDays;
    if (const auto member = body->find("note"); member != body->end() && !member->is_null()) {
        if (!member->is_string()) return error(400, "note_must_be_text");
        note = member->get<std::string>();
        if (note.size() > kMaxNoteBytes) return error(400, "note_too_long");
    }
    if (const auto member = body->find("expires_days");
        member != body->end() && !member->is_null()) {
        if (!member->is_number_integer()) return error(400, "expires_days_must_be_a_whole_number");
        days = member->get<int64_t>();
        if (days < 1 || days > kMaxCaseExpiresDays) return error(400, "expires_days_out_of_range");
    }
    CreatedCase created;
    if (::create_case(
            *store_, [this](const AuditEvent& event) { audit(event); },
            Actor{who.account, request.address}, note, days, now, created) != StoreStatus::Ok) {
        return error(503, "database_unavailable");
    }
    // The service does not know its public address yet: the text names the pages in words.
    const CustomerAddresses addresses;
    return answer(201, {{"id", created.id},
                        {"code", created.code},
                        {"customer_text", customer_text(TextLanguage::Spanish, created.code,
                                                        created.expires_at, addresses)},
                        {"customer_text_en", customer_text(TextLanguage::English, created.code,
                                                           created.expires_at, addresses)}});
}

ConsoleResponse Console::show_case(const std::string& id) {
    CaseRecord c;
    const StoreStatus found = store_->find_case(id, c);
    if (found == StoreStatus::NotFound) return error(404, "no_such_case");
    std::vector<ReportSummary> reports;
    if (found != StoreStatus::Ok || store_->report_summaries(id, reports) != StoreStatus::Ok) {
        return error(503, "database_unavailable");
    }
    json listed = json::array();
    for (const ReportSummary& r : reports) {
        // What the intake found when it stored the report: a stored report never changes, so
        // it is not checked again at each read (the pages check a report they open).
        listed.push_back(
            {{"scan_id", r.scan_id},
             {"received_at", utc_text(r.received_at)},
             {"scan_time", r.scan_time},
             {"machine", r.machine},
             {"os", r.os},
             {"scan_status", r.scan_status},
             {"valid", r.conformed},
             {"refusal", r.conformed ? json(nullptr) : json("stored_report_not_conforming")},
             {"sha256", to_hex(r.scan_sha256)},
             {"size", r.size}});
    }
    return answer(200, {{"id", c.id},
                        {"note", c.note},
                        {"state", c.state == CaseState::Open ? "open" : "closed"},
                        {"created_at", utc_text(c.created_at)},
                        {"closed_at", time_or_null(c.closed_at)},
                        {"expires_at", time_or_null(c.expires_at)},
                        {"reports", listed}});
}

ConsoleResponse Console::report(const ConsoleRequest& request, const SignedIn& who,
                                const std::string& id, const std::string& scan_id, bool download,
                                int64_t now) {
    if (!plain_identifier(scan_id)) return error(404, "no_such_report");
    std::string bytes;
    const StoreStatus found = store_->report_bytes(id, scan_id, bytes);
    if (found == StoreStatus::NotFound) return error(404, "no_such_report");
    if (found != StoreStatus::Ok) return error(503, "database_unavailable");
    audit({now, who.account, request.address,
           download ? audit_kind::report_downloaded : audit_kind::report_opened, id,
           std::string(audit_detail::scan) + ":" + scan_id});
    ConsoleResponse response;
    response.status = 200;
    response.body = std::move(bytes);
    if (download) {
        response.headers.emplace_back("Content-Disposition",
                                      "attachment; filename=\"" + scan_id + ".json\"");
    }
    return response;
}

ConsoleResponse Console::list_audit(const std::string& query) {
    const std::string before = query_value(query, "before").value_or("");
    if (before.size() > 18 || before.find_first_not_of("0123456789") != std::string::npos) {
        return error(400, "before_must_be_an_event_id");
    }
    AuditQuery page;
    if (!before.empty()) page.before_id = std::atoll(before.c_str());
    page.kind = query_value(query, "kind").value_or("");
    page.text = query_value(query, "q").value_or("");
    page.limit = kAuditPageSize;
    std::vector<AuditRecord> records;
    if (store_->audit_page(page, records) != StoreStatus::Ok) {
        return error(503, "database_unavailable");
    }
    json events = json::array();
    for (const AuditRecord& record : records) {
        const AuditEvent& e = record.event;
        events.push_back({{"id", record.id},
                          {"time", utc_text(e.time)},
                          {"account", e.account},
                          {"address", e.address},
                          {"kind", e.kind},
                          {"case_id", e.case_id},
                          {"detail", e.detail}});
    }
    return answer(200, {{"events", events}});
}

ConsoleResponse Console::list_users() {
    std::vector<AccountRecord> accounts;
    if (store_->list_accounts(accounts) != StoreStatus::Ok) {
        return error(503, "database_unavailable");
    }
    json users = json::array();
    for (const AccountRecord& account : accounts) {
        users.push_back({{"name", account.name},
                         {"admin", account.admin},
                         {"disabled", account.disabled},
                         {"created_at", utc_text(account.created_at)}});
    }
    return answer(200, {{"users", users}});
}

ConsoleResponse Console::static_file(const std::string& path) {
    // Only plain names under the page directory: every segment checked, and the file found
    // must still be inside the directory once links are resolved.
    std::string relative = path == "/" ? "console.html" : path.substr(1);
    size_t start = 0;
    while (true) {
        const size_t slash = relative.find('/', start);
        if (!plain_file_segment(relative.substr(start, slash - start))) {
            return error(404, "not_found");
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const char* type = content_type_of(relative);
    if (!type) return error(404, "not_found");
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(settings_.assets, ec);
    if (ec) return error(404, "not_found");
    const std::filesystem::path file = std::filesystem::canonical(root / relative, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec)) return error(404, "not_found");
    const std::string root_text = root.string() + "/";
    if (file.string().rfind(root_text, 0) != 0) return error(404, "not_found");
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return error(404, "not_found");
    ConsoleResponse response;
    response.status = 200;
    response.content_type = type;
    response.body = bytes.str();
    response.api = false;
    return response;
}

// ---- the worker ----------------------------------------------------------------------------

ConsoleWorker::ConsoleWorker(std::unique_ptr<Store> store, ConsoleSettings settings)
    : console_(std::move(store), settings),
      checks_(settings.password_check_threads, settings.max_password_checks, settings.sign_in),
      thread_([this] { run(); }) {}

ConsoleWorker::~ConsoleWorker() {
    stop();
}

bool ConsoleWorker::submit(ConsoleRequest request, Done done, bool* first_refusal) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || queue_.size() >= kMaxQueued) {
            ++refused_;
            if (first_refusal) *first_refusal = !full_;
            full_ = true;
            return false;
        }
        full_ = false;
        queue_.push_back(Job{std::move(request), std::move(done), nullptr});
    }
    wake_.notify_one();
    return true;
}

void ConsoleWorker::resume(std::function<void()> step) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(Job{std::nullopt, nullptr, std::move(step)});
    }
    wake_.notify_one();
}

uint64_t ConsoleWorker::refused_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

void ConsoleWorker::stop() {
    // The checks still queued are run, and their answers come back to this thread's queue.
    checks_.stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void ConsoleWorker::run() {
    while (true) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // What is queued is still done at a stop.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        if (job.step) {
            job.step();
            continue;
        }
        ConsoleResult result = console_.handle(*job.request, unix_now());
        if (!result.work) {
            job.done(std::move(result.response));
            continue;
        }
        // The hash on the pool; the rest of the request back here.
        auto work = std::make_shared<PasswordWork>(std::move(*result.work));
        auto done = std::make_shared<Done>(std::move(job.done));
        const auto admitted = checks_.submit(work->account, [this, work, done] {
            const bool right = work->verify();
            resume([work, done, right] { (*done)(work->finish(right, unix_now())); });
            return !right;
        });
        if (admitted == PasswordChecks::Admission::Busy) (*done)(work->busy(unix_now()));
    }
}
