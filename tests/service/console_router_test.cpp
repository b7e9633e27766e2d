// The console's router and handlers without a socket: requests as records into
// route_console, answers out, against a real SQLite store. The router's checks (same origin,
// request token, session, administrator, path, parameters, method) as one table; then what
// the handlers read and audit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "service/cases/cases.h"
#include "service/cases/credentials.h"
#include "service/cases/time.h"
#include "service/console/router.h"

using http::HttpRequest;
using http::HttpResponse;
using store::AuditRecord;
using store::StoreStatus;

namespace {

using nlohmann::json;

// One fixed moment is handed to the router and to the records the tests store, so times in answers
// can be compared exactly and no session ages between two calls.
constexpr int64_t kNow = 1'800'000'000;
constexpr const char* kHost = "console.example";

// Chooses which of the fixture's two sessions as() sends as the cookie; Nobody sends no cookie.
enum class Who { Nobody, Technician, Administrator };
// Right takes the token of the chosen session, so together with Nobody it sends no token header at
// all. Wrong is sent whether or not there is a session.
enum class Token { None, Right, Wrong };
// Unsaid leaves out both Origin and Sec-Fetch-Site, as a command-line tool would; Same and Cross
// set the two headers so that they agree with each other.
enum class Site { Same, Cross, Unsaid };

// Each test gets an empty store, a fresh context and two live sessions. Requests are built by as()
// on top of request(), call() takes them through the router and any password work, and the audit
// rows written by the context's callback are read back from the same store.
class ConsoleRouter : public ::testing::Test {
  protected:
    // The two hashes are made once and shared, since the same two passwords serve each test. The
    // credentials must be initialised first; if that fails, the ASSERT returns before any hash is
    // made.
    static void SetUpTestSuite() {
        ASSERT_TRUE(cases::initialise_credentials());
        technician_hash_ = new std::string(console::hash_password("technician password"));
        administrator_hash_ = new std::string(console::hash_password("administrator password"));
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when the set-up stopped before
        // making the hashes.
        delete technician_hash_;
        delete administrator_hash_;
    }

    void SetUp() override {
        // The process id keeps two runs at the same time apart. Tests within one process share the
        // name, which is why it is emptied before and after each of them.
        directory_ = std::filesystem::temp_directory_path() /
                     ("vatreluxino-console-router-" + std::to_string(::getpid()));
        // A run that ended early may have left a directory under the same process id. The tests
        // count audit rows exactly, so an old database here would make them fail.
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_ / "page" / "assets");
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before a request reads it.
        std::ofstream(directory_ / "page" / "console.html") << "<!doctype html><title>c</title>";
        std::ofstream(directory_ / "page" / "assets" / "style.css") << "body{}";
        // This lies beside the page folder, not in it. The rows that ask for it by ".." and
        // through the link would get 200 if the router served anything outside the folder.
        std::ofstream(directory_ / "secret.txt") << "SECRET";
        // The link's own path is inside the page folder and only its target is outside, so a check
        // on the text of the requested path could not tell it from a page file.
        std::filesystem::create_symlink(directory_ / "secret.txt",
                                        directory_ / "page" / "link.txt");
        std::string error;
        // A failed ASSERT in SetUp keeps the test body from running, so the tests may use store_
        // without looking at it again. TearDown still runs and removes the directory.
        store_ = store::open_store("sqlite:" + (directory_ / "cases.db").string(), error);
        ASSERT_TRUE(store_) << error;
        // The tables have to exist before the accounts are added.
        ASSERT_EQ(store_->migrate(), StoreStatus::Ok);
        // The third value is what separates the two accounts: false here and true for "admin". The
        // admin_only rows of the table depend on it.
        ASSERT_EQ(store_->add_account({"tech", *technician_hash_, false, false, kNow}),
                  StoreStatus::Ok);
        ASSERT_EQ(store_->add_account({"admin", *administrator_hash_, true, false, kNow}),
                  StoreStatus::Ok);
        settings_.assets = (directory_ / "page").string();
        // A new limiter for each test keeps a failed sign-in in one test from counting in the
        // next.
        limiter_ = std::make_unique<console::SignInLimiter>(settings_.sign_in);
        // The context is built from the fixture's own store, settings and limiter, which therefore
        // have to live as long as it does.
        console_ = std::make_unique<console::ConsoleContext>(console::ConsoleContext{
            *store_, settings_, *limiter_, [this](const store::AuditEvent& event) {
                // This ASSERT leaves only the lambda: a failed audit write marks the test as
                // failed, but the request that caused it goes on.
                ASSERT_EQ(store_->insert_audit(event), StoreStatus::Ok);
            }});
        // The sessions are made by real sign-ins through the router, so the accounts and the
        // context must be in place by now.
        technician_ = sign_in("tech", "technician password");
        administrator_ = sign_in("admin", "administrator password");
    }
    void TearDown() override {
        // The context goes before the store it was built on, and the store is closed before its
        // database file is removed.
        console_.reset();
        store_.reset();
        std::filesystem::remove_all(directory_);
    }

    // What a browser would keep after signing in: the cookie as a name=value pair without its
    // attributes, and the request token from the JSON answer.
    struct Session {
        std::string cookie;
        std::string csrf;
    };

    // The Host field is added here for each request, so callers pass only the other fields. The
    // Origin that as() sends for Site::Same is made from the same kHost, and the two have to agree
    // for the request to count as same-origin.
    static HttpRequest request(const std::string& method, const std::string& target,
                               std::vector<std::pair<std::string, std::string>> fields = {},
                               std::string body = "") {
        HttpRequest made;
        made.head.method = method;
        made.head.target = target;
        made.head.fields = std::move(fields);
        made.head.fields.emplace_back("Host", kHost);
        // The audit tests expect exactly this address back in their records.
        made.head.client_address = "192.0.2.10";
        made.head.address_key = "192.0.2.10";
        // Marks the request as having come over TLS, in keeping with the https origin that as()
        // sends.
        made.head.tls = true;
        made.body = std::move(body);
        return made;
    }

    // The answer, the password check (if one is asked for) done here and now.
    HttpResponse call(const HttpRequest& made) {
        console::ConsoleResult result = console::route_console(*console_, made, kNow);
        // Without work the response is already final. A sign-in with a password to check brings
        // work instead, and its answer exists only once finish() has been given the outcome of
        // verify().
        if (!result.work) return result.response;
        return result.work->finish(result.work->verify(), kNow);
    }

    // Signs in with no cookie and no request token, as neither exists yet. It uses EXPECT because
    // an ASSERT cannot be used in a function that returns a value.
    Session sign_in(const std::string& name, const std::string& password) {
        const HttpResponse answer =
            call(request("POST", "/api/session",
                         {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}},
                         json{{"name", name}, {"password", password}}.dump()));
        EXPECT_EQ(answer.status, 200u) << answer.body;
        Session made;
        for (const auto& [field, value] : answer.headers) {
            // Cuts the attributes off: "a=b; Path=/" becomes "a=b". With no semicolon find() gives
            // npos and the whole value is kept.
            if (field == "Set-Cookie") made.cookie = value.substr(0, value.find(';'));
        }
        made.csrf = json::parse(answer.body, nullptr, false).value("csrf_token", "");
        return made;
    }

    // Builds a request from the three things the router checks first, so a table row can vary one
    // and hold the others. The result depends on the sessions as they are now: after a sign-out
    // the same call sends a cookie that no longer works.
    HttpRequest as(Who who, Token token, Site site, const std::string& method,
                   const std::string& target, std::string body = "",
                   const char* content_type = "application/json") {
        std::vector<std::pair<std::string, std::string>> fields;
        // Points at the fixture's own session, or is null for Nobody; the lines below test for
        // null before they read it.
        const Session* session = who == Who::Technician      ? &technician_
                                 : who == Who::Administrator ? &administrator_
                                                             : nullptr;
        if (session) fields.emplace_back("Cookie", session->cookie);
        if (token == Token::Right && session) fields.emplace_back("X-CSRF-Token", session->csrf);
        if (token == Token::Wrong) fields.emplace_back("X-CSRF-Token", std::string(64, '0'));
        if (site == Site::Same) {
            fields.emplace_back("Origin", std::string("https://") + kHost);
            fields.emplace_back("Sec-Fetch-Site", "same-origin");
        } else if (site == Site::Cross) {
            // Both headers speak of another site here, so a refusal does not show which of the two
            // caused it.
            fields.emplace_back("Origin", "https://elsewhere.example");
            fields.emplace_back("Sec-Fetch-Site", "cross-site");
        }
        // A request with an empty body carries no Content-Type, whatever type the caller named.
        if (content_type && !body.empty()) fields.emplace_back("Content-Type", content_type);
        return request(method, target, std::move(fields), std::move(body));
    }

    // Counts the rows of one kind from a single page of at most 1000, so the number is exact only
    // below that. The tests stay far under it.
    int64_t audit_rows(const std::string& kind) {
        std::vector<AuditRecord> records;
        EXPECT_EQ(store_->audit_page({std::nullopt, kind, "", 1000}, records), StoreStatus::Ok);
        return static_cast<int64_t>(records.size());
    }

    // Writes the case and its report straight into the store, without the router. The audit writer
    // passed here drops its events, so rows counted later come from the requests a test makes and
    // not from its preparation.
    std::string new_case_with_report(const std::string& scan_id, const std::string& bytes,
                                     bool conformed = true) {
        cases::CreatedCase created;
        EXPECT_EQ(cases::create_case(
                      *store_, [](const store::AuditEvent&) {}, cases::command_line_actor(), "note",
                      30, kNow, created),
                  StoreStatus::Ok);
        store::ReportRecord report;
        report.case_id = created.id;
        report.scan_id = scan_id;
        report.scan_bytes = bytes;
        // The digest is taken from the same bytes that are stored, which lets a test compute the
        // value it expects on the case's page.
        report.scan_sha256 = cases::sha256(bytes);
        report.received_at = kNow;
        report.scan_status = "COMPLETE";
        // Stored as the caller says, with no look at the bytes, so a test can plant a report
        // marked as not conforming.
        report.conformed = conformed;
        EXPECT_EQ(store_->insert_report(report), StoreStatus::Ok);
        return created.id;
    }

    static std::string* technician_hash_;
    static std::string* administrator_hash_;
    std::filesystem::path directory_;
    // Members are destroyed in reverse order of declaration, so the context, declared further
    // down, would go before the limiter, settings and store even without TearDown.
    std::unique_ptr<store::Store> store_;
    console::ConsoleSettings settings_;
    std::unique_ptr<console::SignInLimiter> limiter_;
    std::unique_ptr<console::ConsoleContext> console_;
    Session technician_, administrator_;
};

// Pointers rather than strings, so nothing is hashed before SetUpTestSuite has initialised the
// credentials.
std::string* ConsoleRouter::technician_hash_ = nullptr;
std::string* ConsoleRouter::administrator_hash_ = nullptr;

// Gives the first field whose name matches exactly, letter case included. An absent field and an
// empty one both give "", so expecting "" in the table means that no Allow value was sent.
std::string field_of(const HttpResponse& response, const std::string& name) {
    for (const auto& [field, value] : response.headers) {
        if (field == name) return value;
    }
    return "";
}

// The rows run one after another against one store and the same two sessions, so a case created by
// an earlier row is still there for the later ones.
TEST_F(ConsoleRouter, TheChecksAreMadeOnceInTheirOrder) {
    // Made before the table, because several targets contain its id.
    const std::string known_case = new_case_with_report("QRT-KNOWN", "{}");
    struct Row {
        const char* name;
        Who who;
        Token token;
        Site site;
        const char* method;
        // A string of its own and not a pointer, since some targets are put together from the case
        // id and a pointer into that temporary would dangle.
        std::string target;
        std::string body;
        unsigned status;
        const char* error;  // the answer's error code; "" for none
        const char* allow;  // Allow, for a 405
    };
    // A valid body, so that the refusals for origin and token cannot be put down to the note.
    const std::string note = json{{"note", "n"}}.dump();
    // Many rows would fail more than one check, and the status shows which came first. A
    // cross-site POST with no session gives 403 and not 401, so origin comes before session. A GET
    // of /api/nothing without a session gives 401 and not 404, so session comes before path. A
    // path that goes on after an impossible case id gives no_such_case and not not_found, so the
    // id is judged before the rest of the path.
    const Row rows[] = {
        {"a page file", Who::Nobody, Token::None, Site::Unsaid, "GET", "/", "", 200, "", ""},
        {"a page file in a folder", Who::Nobody, Token::None, Site::Unsaid, "GET",
         "/assets/style.css", "", 200, "", ""},
        {"page files are only read", Who::Nobody, Token::None, Site::Same, "POST", "/", "", 405,
         "method_not_allowed", "GET"},
        {"no page outside the folder", Who::Nobody, Token::None, Site::Unsaid, "GET",
         "/../secret.txt", "", 404, "not_found", ""},
        {"no page through a link out", Who::Nobody, Token::None, Site::Unsaid, "GET", "/link.txt",
         "", 404, "not_found", ""},
        {"the API needs a session", Who::Nobody, Token::None, Site::Unsaid, "GET", "/api/cases", "",
         401, "not_signed_in", ""},
        {"even where nothing is", Who::Nobody, Token::None, Site::Unsaid, "GET", "/api/nothing", "",
         401, "not_signed_in", ""},
        {"signing out without a session", Who::Nobody, Token::None, Site::Same, "DELETE",
         "/api/session", "", 204, "", ""},
        {"a change from another site, before anything else", Who::Nobody, Token::None, Site::Cross,
         "POST", "/api/cases", note, 403, "cross_site_request", ""},
        {"a change from another site with the session and token", Who::Technician, Token::Right,
         Site::Cross, "POST", "/api/cases", note, 403, "cross_site_request", ""},
        {"a change without the request token", Who::Technician, Token::None, Site::Same, "POST",
         "/api/cases", note, 403, "request_token_missing_or_wrong", ""},
        {"a change with a wrong token", Who::Technician, Token::Wrong, Site::Same, "POST",
         "/api/cases", note, 403, "request_token_missing_or_wrong", ""},
        {"a tool that says no origin, with the token", Who::Technician, Token::Right, Site::Unsaid,
         "POST", "/api/cases", note, 201, "", ""},
        {"a read needs no token", Who::Technician, Token::None, Site::Unsaid, "GET", "/api/cases",
         "", 200, "", ""},
        {"no such path", Who::Technician, Token::None, Site::Unsaid, "GET", "/api/nothing", "", 404,
         "not_found", ""},
        {"a case id that cannot be", Who::Technician, Token::None, Site::Unsaid, "GET",
         "/api/cases/..%2F..%2Fetc", "", 404, "no_such_case", ""},
        {"a path through a case id that cannot be", Who::Technician, Token::None, Site::Unsaid,
         "GET", "/api/cases/QRT-C-x/reports/QRT-1/more", "", 404, "no_such_case", ""},
        {"a scan id that cannot be", Who::Technician, Token::None, Site::Unsaid, "GET",
         "/api/cases/" + known_case + "/reports/a.b", "", 404, "no_such_report", ""},
        {"no such case", Who::Technician, Token::None, Site::Unsaid, "GET",
         "/api/cases/QRT-C-0000000000000000", "", 404, "no_such_case", ""},
        {"no such report", Who::Technician, Token::None, Site::Unsaid, "GET",
         "/api/cases/" + known_case + "/reports/QRT-OTHER", "", 404, "no_such_report", ""},
        {"another method", Who::Technician, Token::Right, Site::Same, "PUT", "/api/cases", "", 405,
         "method_not_allowed", "GET, POST"},
        {"another method on the session", Who::Technician, Token::Right, Site::Same, "PATCH",
         "/api/session", "", 405, "method_not_allowed", "GET, POST, DELETE"},
        {"HEAD is not GET", Who::Technician, Token::None, Site::Unsaid, "HEAD",
         "/api/cases/" + known_case, "", 405, "method_not_allowed", "GET, DELETE"},
        {"the audit for a technician", Who::Technician, Token::None, Site::Unsaid, "GET",
         "/api/audit", "", 403, "admin_only", ""},
        {"an administrator route, before its method", Who::Technician, Token::Right, Site::Same,
         "POST", "/api/users", "", 403, "admin_only", ""},
        {"the audit for an administrator", Who::Administrator, Token::None, Site::Unsaid, "GET",
         "/api/audit", "", 200, "", ""},
        {"one's own account is not disabled", Who::Administrator, Token::Right, Site::Same, "POST",
         "/api/users/admin/disable", "", 400, "cannot_disable_own_account", ""},
        {"an account name that cannot be", Who::Administrator, Token::Right, Site::Same, "POST",
         "/api/users/Bad%20Name/disable", "", 404, "no_such_account", ""},
        {"no such account", Who::Administrator, Token::Right, Site::Same, "POST",
         "/api/users/nobody/disable", "", 404, "no_such_account", ""},
        {"the notifications for a technician", Who::Technician, Token::None, Site::Unsaid, "GET",
         "/api/webhooks", "", 403, "admin_only", ""},
        {"the notifications for an administrator", Who::Administrator, Token::None,
         Site::Unsaid, "GET", "/api/webhooks", "", 200, "", ""},
        {"an endpoint id that cannot be", Who::Administrator, Token::Right, Site::Same, "POST",
         "/api/webhooks/whe_XYZ/test", "", 404, "no_such_webhook", ""},
        {"no such endpoint", Who::Administrator, Token::Right, Site::Same, "POST",
         "/api/webhooks/whe_0123456789abcdef/test", "", 404, "no_such_webhook", ""},
        {"a delivery number that cannot be", Who::Administrator, Token::Right, Site::Same,
         "POST", "/api/webhooks/whe_0123456789abcdef/deliveries/0x1/retry", "", 404,
         "no_such_delivery", ""},
        {"no key, no new endpoint", Who::Administrator, Token::Right, Site::Same, "POST",
         "/api/webhooks", R"({"url":"https://hooks.example.com/x"})", 409, "webhook_key_missing",
         ""},
        {"a body that is not JSON", Who::Technician, Token::Right, Site::Same, "POST", "/api/cases",
         "note=x", 415, "content_type_not_json", ""},
        {"an unknown state", Who::Technician, Token::None, Site::Unsaid, "GET",
         "/api/cases?state=bogus", "", 400, "bad_state", ""},
        {"the list's last reports", Who::Technician, Token::None, Site::Unsaid, "GET",
         "/api/reports/latest?state=all", "", 200, "", ""},
        {"the last reports are only read", Who::Technician, Token::Right, Site::Same, "POST",
         "/api/reports/latest", "", 405, "method_not_allowed", "GET"},
    };
    for (const Row& row : rows) {
        // Only the row with the form body is sent under another type, which is what earns its 415;
        // the others go as JSON.
        const char* type =
            row.body == "note=x" ? "application/x-www-form-urlencoded" : "application/json";
        const HttpResponse answer =
            call(as(row.who, row.token, row.site, row.method, row.target, row.body, type));
        // EXPECT lets the loop go on, so one failing row does not hide the rows after it; the name
        // tells which it was.
        EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
        // Page files are not JSON and a 204 has no body. With exceptions turned off the parse then
        // gives a discarded value, is_object() is false and the error reads as "".
        const json body = json::parse(answer.body, nullptr, false);
        const std::string error =
            body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
        EXPECT_EQ(error, row.error) << row.name;
        // Compared for each row, so an answer other than a 405 is also held to carry no Allow. The
        // methods must come in exactly the order written in the row.
        EXPECT_EQ(field_of(answer, "Allow"), row.allow) << row.name;
    }
}

// The console reads a JSON body by the intake's one media-type rule (http/media_type.h): any
// case, at most a charset parameter of utf-8.
TEST_F(ConsoleRouter, AJsonBodyHasTheOneMediaTypeOfTheService) {
    // The body is the same valid note throughout, so the type alone decides. "application/jsonx"
    // would pass a comparison of the beginning only, and "version=2" is refused for being a
    // parameter other than charset.
    const struct {
        const char* type;
        unsigned status;
    } rows[] = {
        {"application/json", 201},
        {"Application/JSON", 201},
        {"application/json; charset=UTF-8", 201},
        {"application/json; charset=latin1", 415},
        {"application/json;version=2", 415},
        {"application/jsonx", 415},
        {"text/plain", 415},
    };
    for (const auto& row : rows) {
        const HttpResponse answer = call(as(Who::Technician, Token::Right, Site::Same, "POST",
                                            "/api/cases", R"({"note":"x"})", row.type));
        EXPECT_EQ(answer.status, row.status) << row.type << ": " << answer.body;
    }
}

TEST_F(ConsoleRouter, SigningInAndOut) {
    const HttpResponse wrong =
        call(request("POST", "/api/session", {{"Content-Type", "application/json"}},
                     json{{"name", "tech"}, {"password", "not the password"}}.dump()));
    EXPECT_EQ(wrong.status, 401u);
    // Exactly one, because the two sign-ins made in SetUp succeeded and left no row of this kind.
    EXPECT_EQ(audit_rows("sign_in_failed"), 1);

    // A second session for the same account. The requests below still use the one from SetUp, so
    // they also show that a new sign-in does not end an older session.
    const Session session = sign_in("tech", "technician password");
    // The attributes are already cut off, so the length is the 15 characters of "__Host-session="
    // and a value of 64, together 79.
    EXPECT_EQ(session.cookie.size(), std::string("__Host-session=").size() + 64);
    HttpResponse shown =
        call(as(Who::Technician, Token::None, Site::Unsaid, "GET", "/api/session"));
    EXPECT_EQ(shown.status, 200u);
    EXPECT_EQ(json::parse(shown.body)["name"], "tech");
    // The token belongs to the session and stays the same: the page can ask for it again after a
    // reload and get the one handed out at sign-in.
    EXPECT_EQ(json::parse(shown.body)["csrf_token"], technician_.csrf);

    const HttpResponse out =
        call(as(Who::Technician, Token::Right, Site::Same, "DELETE", "/api/session"));
    EXPECT_EQ(out.status, 204u);
    // Max-Age=0 tells the browser to drop the cookie at once.
    EXPECT_NE(field_of(out, "Set-Cookie").find("Max-Age=0"), std::string::npos);
    // The test sends the old cookie again regardless of that Set-Cookie, so the 401 shows that the
    // session ended on the server and not just in the browser.
    EXPECT_EQ(call(as(Who::Technician, Token::None, Site::Unsaid, "GET", "/api/session")).status,
              401u)
        << "the signed-out session is gone";
    EXPECT_EQ(audit_rows("sign_out"), 1);
}

TEST_F(ConsoleRouter, TheCasePageReadsSummariesAndOpeningReadsOneReport) {
    // The newline at the end matters: JSON that was parsed and written out again would lose it,
    // and the comparisons with the opened and downloaded bodies would fail. The size expected on
    // the case's page is 22 bytes, newline included.
    const std::string bytes = "{\"scan_id\":\"QRT-ONE\"}\n";
    const std::string id = new_case_with_report("QRT-ONE", bytes);
    // Marked as not conforming when stored; the page has to repeat that mark and name a refusal.
    const std::string refused = new_case_with_report("QRT-OLD", "{}", false);

    const HttpResponse shown =
        call(as(Who::Technician, Token::None, Site::Unsaid, "GET", "/api/cases/" + id));
    ASSERT_EQ(shown.status, 200u);
    const json report = json::parse(shown.body)["reports"][0];
    EXPECT_EQ(report["scan_id"], "QRT-ONE");
    EXPECT_EQ(report["size"], bytes.size());
    EXPECT_EQ(report["sha256"], cases::to_hex(cases::sha256(bytes)));
    EXPECT_EQ(report["valid"], true);
    EXPECT_EQ(report["refusal"], nullptr);
    const json old = json::parse(
        call(as(Who::Technician, Token::None, Site::Unsaid, "GET", "/api/cases/" + refused))
            .body)["reports"][0];
    EXPECT_EQ(old["valid"], false) << "as found when stored, not checked again";
    EXPECT_EQ(old["refusal"], "stored_report_not_conforming");
    // Checked after both case pages were read and before the first report is opened; any later and
    // the count would no longer be 0.
    EXPECT_EQ(audit_rows("report_opened"), 0) << "a case's page opens no report";

    const HttpResponse opened = call(as(Who::Technician, Token::None, Site::Unsaid, "GET",
                                        "/api/cases/" + id + "/reports/QRT-ONE"));
    EXPECT_EQ(opened.status, 200u);
    EXPECT_EQ(opened.body, bytes);
    EXPECT_EQ(audit_rows("report_opened"), 1);
    // A download gives the same bytes as opening but is audited under a kind of its own, so the
    // two counts stay at one each.
    const HttpResponse downloaded = call(as(Who::Technician, Token::None, Site::Unsaid, "GET",
                                            "/api/cases/" + id + "/reports/QRT-ONE/download"));
    EXPECT_EQ(downloaded.body, bytes);
    EXPECT_EQ(field_of(downloaded, "Content-Disposition"), "attachment; filename=\"QRT-ONE.json\"");
    EXPECT_EQ(audit_rows("report_downloaded"), 1);
}

TEST_F(ConsoleRouter, TheListsLastReportsAreOneReadOfItsOwn) {
    // Both cases are open and have a report, so the state filter lets both through and only the
    // limit can bring the list down to one.
    const std::string first = new_case_with_report("QRT-A", "{\"a\":1}");
    const std::string second = new_case_with_report("QRT-B", "{\"b\":2}");
    // Changed after the context was built, so the test relies on the console reading settings_
    // itself and not a copy taken in SetUp.
    settings_.case_list_reports = 1;
    const HttpResponse latest = call(
        as(Who::Technician, Token::None, Site::Unsaid, "GET", "/api/reports/latest?state=open"));
    ASSERT_EQ(latest.status, 200u);
    const json reports = json::parse(latest.body)["reports"];
    ASSERT_EQ(reports.size(), 1u) << "at most --case-list-reports";
    // Both reports were received at the same second, so either may count as the last one. The next
    // line then checks that the text belongs to the case that was named.
    EXPECT_TRUE(reports[0]["case_id"] == first || reports[0]["case_id"] == second);
    EXPECT_EQ(reports[0]["text"], reports[0]["case_id"] == first ? "{\"a\":1}" : "{\"b\":2}");
    std::vector<AuditRecord> records;
    ASSERT_EQ(store_->audit_page({std::nullopt, "case_list_reports_read", "", 10}, records),
              StoreStatus::Ok);
    // One row stands for the whole read, and its detail gives the number of reports returned, here
    // 1.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event.detail, "reports:1");
    EXPECT_EQ(records[0].event.account, "tech");
    EXPECT_EQ(audit_rows("report_opened"), 0) << "nobody opened a report";
}

TEST_F(ConsoleRouter, CasesAreMadeClosedAndDeletedWithTheirAudit) {
    const HttpResponse made =
        call(as(Who::Technician, Token::Right, Site::Same, "POST", "/api/cases",
                json{{"note", "Laptop"}, {"expires_days", 7}}.dump()));
    // An ASSERT, because everything below needs the id from this answer.
    ASSERT_EQ(made.status, 201u) << made.body;
    const json created = json::parse(made.body);
    const std::string id = created["id"];
    // rfind() with position 0 matches only at the start, so the code must begin with the case id
    // and a colon.
    EXPECT_EQ(created["code"].get<std::string>().rfind(id + ":", 0), 0u);
    EXPECT_NE(created["customer_text"].get<std::string>().find(created["code"].get<std::string>()),
              std::string::npos);
    EXPECT_EQ(
        call(as(Who::Technician, Token::Right, Site::Same, "POST", "/api/cases/" + id + "/close"))
            .status,
        204u);
    EXPECT_EQ(
        call(as(Who::Technician, Token::Right, Site::Same, "DELETE", "/api/cases/" + id)).status,
        204u);
    // The second delete finds no case and gets 404. It must leave no audit row either: the loop
    // below expects exactly one case_deleted.
    EXPECT_EQ(
        call(as(Who::Technician, Token::Right, Site::Same, "DELETE", "/api/cases/" + id)).status,
        404u);
    // Read after the case is gone, so the audit has to outlive the case it speaks of.
    for (const char* kind : {"case_created", "case_closed", "case_deleted"}) {
        std::vector<AuditRecord> records;
        ASSERT_EQ(store_->audit_page({std::nullopt, kind, "", 10}, records), StoreStatus::Ok);
        ASSERT_EQ(records.size(), 1u) << kind;
        EXPECT_EQ(records[0].event.account, "tech") << kind;
        EXPECT_EQ(records[0].event.address, "192.0.2.10") << kind;
        EXPECT_EQ(records[0].event.case_id, id) << kind;
    }
}

TEST_F(ConsoleRouter, TheResultIsDraftedPublishedAndWithdrawnWithItsAudit) {
    const std::string id = new_case_with_report("QRT-R", "{}");
    // Asks the case list and not the case's own page. A case that is not listed fails the test
    // here, since the false returned with it could pass for a real answer.
    const auto listed_needs_result = [&] {
        const json cases =
            json::parse(call(as(Who::Technician, Token::None, Site::Unsaid, "GET", "/api/cases"))
                            .body)["cases"];
        for (const json& row : cases) {
            if (row["id"] == id) return row["needs_result"].get<bool>();
        }
        ADD_FAILURE() << "the case is not listed";
        return false;
    };
    // An error answer has no "result", and looking it up in a JSON object then gives null, so the
    // comparisons that follow fail instead of crashing.
    const auto result_of = [](const HttpResponse& response) {
        return json::parse(response.body, nullptr, false)["result"];
    };
    EXPECT_TRUE(listed_needs_result()) << "a report and no published result";
    const json empty =
        result_of(call(as(Who::Technician, Token::None, Site::Unsaid, "GET", "/api/cases/" + id)));
    // Compares the whole object, so an added or renamed key fails too. The outer parentheses keep
    // the commas inside the braces from being taken as separate macro arguments.
    EXPECT_EQ(empty, (json{{"draft", nullptr},
                           {"draft_saved_at", nullptr},
                           {"published", nullptr},
                           {"published_at", nullptr},
                           {"edited_by", nullptr}}));

    // Exactly the longest text allowed: the row that adds one "y" makes 4001 and is refused. The
    // accented text of equal length but twice the bytes is accepted, so the limit counts
    // characters.
    const std::string longest(4000, 'x');
    std::string accented;
    for (int i = 0; i < 4000; ++i) accented += "\u00e9";  // 4000 characters, 8000 bytes
    struct Row {
        const char* name;
        Token token;
        std::string method, path, body;
        unsigned status;
        // Null means that the row's error code is not compared, either because there is none or
        // because only the status matters.
        const char* error;
    };
    const std::string base = "/api/cases/" + id + "/result";
    const Row rows[] = {
        {"publish before a draft", Token::Right, "POST", base + "/publish", "", 409, "no_draft"},
        {"no request token", Token::None, "PUT", base, R"({"text":"x"})", 403,
         "request_token_missing_or_wrong"},
        {"empty", Token::Right, "PUT", base, R"({"text":""})", 400, "result_text_invalid"},
        {"not text", Token::Right, "PUT", base, R"({"text":5})", 400, "result_text_invalid"},
        {"NUL", Token::Right, "PUT", base, R"({"text":"a\u0000b"})", 400, "result_text_invalid"},
        {"4001 characters", Token::Right, "PUT", base, "{\"text\":\"" + longest + "y\"}", 400,
         "result_text_invalid"},
        {"not UTF-8", Token::Right, "PUT", base, "{\"text\":\"\xff\"}", 400, nullptr},
        {"no such case", Token::Right, "PUT", "/api/cases/QRT-C-0123456789ABCDEF/result",
         R"({"text":"x"})", 404, "no_such_case"},
        {"withdraw, no such case", Token::Right, "POST",
         "/api/cases/QRT-C-0123456789ABCDEF/result/withdraw", "", 404, "no_such_case"},
        {"4000 two-byte characters", Token::Right, "PUT", base, "{\"text\":\"" + accented + "\"}",
         200, nullptr},
        {"4000 characters", Token::Right, "PUT", base, "{\"text\":\"" + longest + "\"}", 200,
         nullptr},
    };
    for (const Row& row : rows) {
        const HttpResponse answer =
            call(as(Who::Technician, row.token, Site::Same, row.method, row.path, row.body));
        EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
        if (row.error) {
            EXPECT_EQ(json::parse(answer.body)["error"], row.error) << row.name;
        }
    }
    EXPECT_EQ(audit_rows("result_draft_saved"), 2) << "only the drafts saved";

    // A line break and markup, both of which must come back exactly as they were written.
    const std::string text = "Cambiamos el disco.\n<b>No es HTML</b>";
    const json saved = result_of(call(
        as(Who::Technician, Token::Right, Site::Same, "PUT", base, json{{"text", text}}.dump())));
    EXPECT_EQ(saved["draft"], text);
    EXPECT_EQ(saved["published"], nullptr);
    EXPECT_EQ(saved["edited_by"], "tech");
    EXPECT_TRUE(listed_needs_result()) << "a draft is not published";

    // Published by the other account on purpose: edited_by changes from "tech" to "admin", so it
    // names whoever acted last and not who wrote the draft.
    const json published = result_of(
        call(as(Who::Administrator, Token::Right, Site::Same, "POST", base + "/publish")));
    EXPECT_EQ(published["published"], text);
    EXPECT_EQ(published["published_at"], cases::utc_text(kNow))
        << "RFC 3339 UTC text, as every API";
    EXPECT_EQ(published["edited_by"], "admin");
    EXPECT_FALSE(listed_needs_result());

    // Saving a draft after publication must change the draft alone; the published text is replaced
    // only by publishing again.
    const json redrafted = result_of(call(as(Who::Technician, Token::Right, Site::Same, "PUT", base,
                                             json{{"text", "Second"}}.dump())));
    EXPECT_EQ(redrafted["draft"], "Second");
    EXPECT_EQ(redrafted["published"], text) << "the customer reads what was published";

    const json withdrawn =
        result_of(call(as(Who::Technician, Token::Right, Site::Same, "POST", base + "/withdraw")));
    EXPECT_EQ(withdrawn["published"], nullptr);
    EXPECT_EQ(withdrawn["published_at"], nullptr);
    EXPECT_EQ(withdrawn["draft"], "Second") << "the draft stays";
    EXPECT_TRUE(listed_needs_result());
    // The case's page must show the very object that the withdrawal answered with.
    EXPECT_EQ(
        result_of(call(as(Who::Technician, Token::None, Site::Unsaid, "GET", "/api/cases/" + id))),
        withdrawn);

    // Four drafts were saved: the two accepted rows of the table, the Spanish text and "Second".
    // The refused publish at the start leaves no row. The first pair spells out its type because
    // the bare braces after it take theirs from it.
    for (const auto& [kind, count] : {std::pair<const char*, int64_t>{"result_draft_saved", 4},
                                      {"result_published", 1},
                                      {"result_withdrawn", 1}}) {
        std::vector<AuditRecord> records;
        ASSERT_EQ(store_->audit_page({std::nullopt, kind, "", 10}, records), StoreStatus::Ok);
        ASSERT_EQ(static_cast<int64_t>(records.size()), count) << kind;
        EXPECT_EQ(records[0].event.case_id, id) << kind;
        EXPECT_EQ(records[0].event.address, "192.0.2.10") << kind;
        EXPECT_EQ(records[0].event.detail, "") << kind << ": no text in the audit";
    }
}

}  // namespace
