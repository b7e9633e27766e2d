// The webhook sender's plain parts: the signature receivers check, the address policy that
// keeps a configured URL off internal hosts, the sealed secrets and their key file, and the
// retry schedule.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "service/http/settings.h"
#include "service/webhooks/address_policy.h"
#include "service/webhooks/formats.h"
#include "service/webhooks/policy.h"
#include "service/webhooks/schedule.h"
#include "service/webhooks/secret_box.h"
#include "service/webhooks/signature.h"
#include "service/webhooks/transfer.h"

using store::DeliveryState;

namespace {

using namespace webhooks;

// Key, message id, timestamp, body and result are all fixed, so a change in what is signed or how
// it is encoded shows here, even if it would go unnoticed where this code compares its own
// signatures.
TEST(WebhookSignature, PublishedVector) {
    const auto key = secret_key("whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo");
    ASSERT_TRUE(key);
    EXPECT_EQ(sign(*key, "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330, R"({"test": 2432232314})"),
              "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

TEST(WebhookSignature, SecretsAndRotation) {
    // sodium_init() returns 0 the first time, 1 when the library is already set up and -1 on
    // failure, so both 0 and 1 pass. It has to run before libsodium's random functions are used.
    ASSERT_EQ(sodium_init() >= 0, true);
    const std::string secret = new_secret();
    EXPECT_EQ(secret.rfind("whsec_", 0), 0u);
    const auto key = secret_key(secret);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), kSecretBytes);
    EXPECT_NE(new_secret(), secret);
    // A secret needs something after its prefix, and that part must be valid base64 with padding
    // only at the end.
    for (const char* bad : {"whsec_", "whsec_not base64!", "whsec_QUJD=x"}) {
        EXPECT_FALSE(secret_key(bad)) << bad;
    }
    const auto old_key = secret_key(new_secret());
    // The header holds one signature per key, in the order of the keys and separated by a space.
    // While a secret is being changed, a receiver that knows either the new or the old one finds a
    // signature it can check.
    const std::string header = signature_header({*key, *old_key}, "evt_1", 10, "{}");
    EXPECT_EQ(header, sign(*key, "evt_1", 10, "{}") + " " + sign(*old_key, "evt_1", 10, "{}"));
}

TEST(WebhookAddresses, InternalRanges) {
    struct Row {
        const char* address;
        bool internal;
    };
    const std::vector<Row> rows = {
        {"0.1.2.3", true},
        {"10.0.0.1", true},
        {"100.64.0.1", true},
        {"100.63.255.255", false},
        {"100.128.0.0", false},
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"169.254.169.254", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.0.0.8", true},
        {"192.0.1.1", false},
        {"192.168.1.1", true},
        {"198.18.0.1", true},
        {"198.19.255.255", true},
        {"198.20.0.0", false},
        {"224.0.0.1", true},
        {"239.255.255.255", true},
        {"240.0.0.1", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        {"93.184.216.34", false},
        {"::", true},
        {"::1", true},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"ff02::1", true},
        {"2001:db8::1", false},
        {"2606:4700::1111", false},
        {"::ffff:127.0.0.1", true},
        {"::ffff:10.1.1.1", true},
        {"::ffff:8.8.8.8", false},
        {"64:ff9b::a00:1", true},
        {"64:ff9b::808:808", false},
        {"2002:a00:1::", true},
        {"2002:c0a8:101::1", true},
        {"2002:808:808::1", false},
    };
    for (const Row& row : rows) {
        const auto address = http::parse_ip(row.address);
        // The assertion stops the test before an empty result would be dereferenced on the next
        // line.
        ASSERT_TRUE(address) << row.address;
        EXPECT_EQ(is_internal(*address), row.internal) << row.address;
    }
}

TEST(WebhookAddresses, AllowedNetworksAndPlainHttp) {
    const auto allowed = parse_networks(" 192.168.10.0/24, 127.0.0.1 ,fd00:1::/32");
    ASSERT_TRUE(allowed);
    ASSERT_EQ(allowed->size(), 3u);
    struct Row {
        const char* address;
        bool tls;
        bool admitted;
    };
    const std::vector<Row> rows = {
        {"192.168.10.7", false, true},
        {"192.168.11.7", true, false},
        {"127.0.0.1", false, true},
        {"127.0.0.2", true, false},
        {"::ffff:127.0.0.1", true, true},
        {"fd00:1:2::3", false, true},
        {"8.8.8.8", true, true},
        {"8.8.8.8", false, false},
        {"::1", true, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(admitted(*http::parse_ip(row.address), *allowed, row.tls), row.admitted)
            << row.address << (row.tls ? " https" : " http");
    }
    // An empty text is a valid list with no networks, which differs from the empty result that a
    // malformed list gives.
    EXPECT_TRUE(parse_networks("")->empty());
    for (const char* bad : {"10.0.0.0/33", "10.1.0.0/8", "10.0.0.0/", "example.com", "1.2.3.4,",
                            "::1/129", "10.0.0.0/8,x"}) {
        EXPECT_FALSE(parse_networks(bad)) << bad;
    }
}

TEST(WebhookAddresses, UrlsBeforeTheyAreStored) {
    const std::vector<Network> none;
    const std::vector<Network> lan = *parse_networks("192.168.10.0/24");
    struct Row {
        const char* url;
        // The rows point at the two lists above, which therefore have to outlive the table.
        const std::vector<Network>* allowed;
        bool ok;
        // The form fit for display: scheme, host and port stay, while path and query become "…"
        // because they often hold the token that grants access. A URL with neither gets a plain
        // "/".
        const char* masked;
    };
    const std::vector<Row> rows = {
        {"https://hooks.example.com/services/T1/B2/secret", &none, true,
         "https://hooks.example.com/…"},
        {"https://ntfy.example.net/topic-secret", &none, true, "https://ntfy.example.net/…"},
        {"https://example.com", &none, true, "https://example.com/"},
        {"https://example.com:8443/?token=x", &none, true, "https://example.com:8443/…"},
        {"http://example.com/hook", &none, false, ""},
        {"http://example.com/hook", &lan, true, "http://example.com/…"},
        {"http://192.168.10.5:8080/hook", &lan, true, "http://192.168.10.5:8080/…"},
        {"http://192.168.11.5/hook", &lan, false, ""},
        {"https://127.0.0.1/hook", &none, false, ""},
        {"https://[::1]:8443/hook", &none, false, ""},
        {"https://[2606:4700::1111]/hook", &none, true, "https://[2606:4700::1111]/…"},
        {"ftp://example.com/x", &none, false, ""},
        {"file:///etc/passwd", &none, false, ""},
        {"example.com/hook", &none, false, ""},
        {"", &none, false, ""},
    };
    for (const Row& row : rows) {
        const UrlCheck check = check_url(row.url, *row.allowed);
        EXPECT_EQ(check.ok, row.ok) << row.url << ": " << check.error;
        // The masked form is compared only for accepted URLs; the empty texts in the refused rows
        // are fillers.
        if (row.ok) {
            EXPECT_EQ(check.masked, row.masked) << row.url;
        }
    }
}

// The endpoint's id goes into the sealing, so a sealed value opens only with the same key and the
// same id. Whoever renames an endpoint's id has to seal its secret again.
TEST(WebhookSecrets, SealedPerEndpoint) {
    SecretKey key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    const std::string sealed = seal(key, "whsec_abc", "whe_1");
    EXPECT_EQ(sealed.find("whsec_abc"), std::string::npos);
    EXPECT_EQ(unseal(key, sealed, "whe_1"), "whsec_abc");
    EXPECT_NE(seal(key, "whsec_abc", "whe_1"), sealed);  // a fresh nonce each time
    EXPECT_FALSE(unseal(key, sealed, "whe_2"));          // copied to another endpoint
    SecretKey other;
    randombytes_buf(other.bytes.data(), other.bytes.size());
    EXPECT_FALSE(unseal(other, sealed, "whe_1"));
    // One changed bit must make the whole value fail to open; altered text must not come back as a
    // secret.
    std::string flipped = sealed;
    flipped.back() ^= 1;
    EXPECT_FALSE(unseal(key, flipped, "whe_1"));
    // A value cut to ten characters must give an empty result and must not be read past its end.
    EXPECT_FALSE(unseal(key, sealed.substr(0, 10), "whe_1"));
}

TEST(WebhookSecrets, KeyFile) {
    // The process id in the name keeps test runs that go on at the same time apart; a directory
    // left by an earlier process with the same id is removed first.
    const auto dir =
        std::filesystem::temp_directory_path() / ("webhook-key-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "key").string();

    // The result is the error text, so an empty string means the file was written.
    ASSERT_EQ(write_new_key_file(path), "");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
    // write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const KeyFile first = read_key_file(path);
    ASSERT_TRUE(first.key) << first.error;
    // Replacing the key would leave the secrets sealed with the old one impossible to open, so a
    // second write has to report an error. The next check makes sure the bytes on disk did not
    // change either.
    EXPECT_NE(write_new_key_file(path), "");  // never over an existing key
    EXPECT_EQ(read_key_file(path).key->bytes, first.key->bytes);

    ::chmod(path.c_str(), 0640);
    // Read permission for the group is enough for the file to be refused. The mode goes back to
    // 0600 right after, so that the link test further down cannot fail because of the mode.
    EXPECT_FALSE(read_key_file(path).key);
    ::chmod(path.c_str(), 0600);
    std::ofstream(dir / "short") << "QUJD\n";
    ::chmod((dir / "short").c_str(), 0600);
    // This file has the right mode, which leaves its content as the reason for the refusal.
    EXPECT_FALSE(read_key_file((dir / "short").string()).key);
    // The target is a valid key file with the right mode, so the refusal can only come from the
    // path being a link.
    std::filesystem::create_symlink(path, dir / "link");
    EXPECT_FALSE(read_key_file((dir / "link").string()).key);
    EXPECT_FALSE(read_key_file((dir / "missing").string()).key);
    std::filesystem::remove_all(dir);
}

TEST(WebhookSchedule, Parsing) {
    // The schedule that ships as the default setting has to parse. The values are waits in
    // seconds, each counted from the attempt before it and not from the event.
    EXPECT_EQ(parse_schedule(http::Limits{}.webhook_retry_schedule),
              (std::vector<int64_t>{0, 5, 300, 1800, 7200, 18000, 36000, 50400, 72000, 86400}));
    EXPECT_EQ(parse_schedule("1s, 2s ,1d"), (std::vector<int64_t>{1, 2, 86400}));
    // A number needs a unit, and an empty entry spoils the list. One day, 86400 seconds, is
    // accepted above, while 90000s and 2d are too long.
    for (const char* bad : {"", "5", "5x", "s", "-1s", "2d", "1s,,2s", "1s,", "90000s"}) {
        EXPECT_FALSE(parse_schedule(bad)) << bad;
    }
}

TEST(WebhookSchedule, AnswersAndWaits) {
    struct Row {
        long status;
        Verdict verdict;
    };
    // Any 2xx counts as delivered and 410 has a verdict of its own. A redirect is a failure like a
    // 500, and so is status 0, which is no HTTP status at all.
    for (const Row& row : std::vector<Row>{{200, Verdict::delivered},
                                           {204, Verdict::delivered},
                                           {299, Verdict::delivered},
                                           {302, Verdict::failed},
                                           {410, Verdict::gone},
                                           {429, Verdict::failed},
                                           {500, Verdict::failed},
                                           {0, Verdict::failed}}) {
        EXPECT_EQ(judge({row.status, ""}), row.verdict) << row.status;
    }
    const int64_t now = 1'800'000'000;
    // Whole seconds drop the fraction, so the true time may be almost a second past now; the added
    // 1 makes up for it.
    EXPECT_EQ(asked_wait_until({503, "120"}, now), now + 1 + 120);  // never shorter
    // The cap keeps a receiver from putting a delivery off for as long as it likes. It applies to
    // dates as well, as the one 200,000 seconds ahead shows below.
    EXPECT_EQ(asked_wait_until({429, "999999"}, now), now + kLongestWait);
    // An HTTP date: 2027-01-15 08:00:00 UTC is 1,800,000,000.
    const char* date = "Fri, 15 Jan 2027 08:00:00 GMT";
    EXPECT_EQ(asked_wait_until({503, date}, now - 1000), now);
    EXPECT_EQ(asked_wait_until({503, date}, now - 200'000), now - 200'000 + kLongestWait);
    EXPECT_EQ(asked_wait_until({503, date}, now + 5), now + 5);  // a date past is now
    // An empty and an unreadable value both give no time, which leaves the wait to the schedule
    // alone.
    EXPECT_FALSE(asked_wait_until({503, ""}, now));
    EXPECT_FALSE(asked_wait_until({503, "soon"}, now));

    // The second argument of next_try() is the number of failures so far and picks the entry: 0 is
    // due at once, 1 waits 10 seconds, 2 waits 100.
    const std::vector<int64_t> schedule = {0, 10, 100};
    EXPECT_EQ(next_try(schedule, 0, now, 0.0, std::nullopt), now);
    // The jitter is a share of the wait: 10 seconds and a tenth make 11. Below, -0.5 is held at
    // -0.1, so 100 seconds become 90 and not 50.
    EXPECT_EQ(next_try(schedule, 1, now, 0.1, std::nullopt), now + 11);
    EXPECT_EQ(next_try(schedule, 2, now, -0.5, std::nullopt), now + 90);  // jitter bounded
    // The later of the two times wins, here the receiver's 50 seconds over the schedule's 10.
    EXPECT_EQ(next_try(schedule, 1, now, 0.0, now + 50), now + 50);
    EXPECT_FALSE(next_try(schedule, 3, now, 0.0, std::nullopt));
    // A receiver's wish for a later try does not extend a schedule that has run out.
    EXPECT_FALSE(next_try(schedule, 3, now, 0.0, now + 5));
}

// The machine name is hostile on purpose: chat markup, an ampersand, a line break and a
// right-to-left override, U+202E, that could reorder the text on screen. The formats must each
// cope with it.
EventMessage report_event() {
    EventMessage event;
    event.id = "evt_01JGZ4Q5V0000000000000000";
    event.type = "report.received";
    event.timestamp = "2027-01-04T21:00:00Z";
    event.sequence = 3;
    event.data = {{"case", "QRT-C-0123456789ABCDEF"},
                  {"machine", "ACME <!channel> & Co\nModel\u202e9"},
                  {"os", "Windows 11 Pro"},
                  {"build", "22631"},
                  {"scan_status", "OK"},
                  {"console_link", "https://console.example.com/#/case/QRT-C-0123456789ABCDEF"}};
    return event;
}

TEST(WebhookFormats, EachFormOneEvent) {
    const EventMessage event = report_event();
    // The standard form hands the data on unchanged, line break and override included; the
    // cleaning below applies to text meant for people.
    const auto standard = nlohmann::json::parse(render(event, Format::standard, Language::es).body);
    EXPECT_EQ(standard["id"], event.id);
    EXPECT_EQ(standard["sequence"], 3);
    EXPECT_EQ(standard["data"], event.data);

    // The line break and the override each turn into a space, so the message stays on one line.
    // The markup is kept here, because escaping depends on where the line is sent.
    const std::string line = message_line(event, Language::es);
    EXPECT_EQ(line,
              "Nuevo reporte en el caso QRT-C-0123456789ABCDEF: ACME <!channel> & Co Model 9, "
              "Windows 11 Pro (build 22631), estado OK. "
              "https://console.example.com/#/case/QRT-C-0123456789ABCDEF");
    const auto slack = nlohmann::json::parse(render(event, Format::slack, Language::en).body);
    const std::string text = slack["text"];
    // Slack reads text between angle brackets as a mention or a link, so &, < and > are written as
    // entities.
    EXPECT_EQ(text.find('<'), std::string::npos);  // no mention or link the report wrote
    EXPECT_NE(text.find("ACME &lt;!channel&gt; &amp; Co"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("New report on case ", 0), 0u);

    const Rendered push = render(event, Format::ntfy, Language::es);
    EXPECT_EQ(push.body, line);
    // Starting from false makes a missing Title header fail the test as well as a wrong one.
    bool titled = false;
    for (const auto& [name, value] : push.headers) {
        if (name == "Title") titled = value == "Vatreluxino: Nuevo reporte";
    }
    EXPECT_TRUE(titled);
    EventMessage refused = event;
    refused.type = "submission.refused";
    // The reason arrives as a code, and the expected text shows it put into words in the chosen
    // language.
    refused.data = {{"case", "QRT-C-1"}, {"reason", "case_closed"}};
    const Rendered refusal = render(refused, Format::ntfy, Language::es);
    EXPECT_EQ(refusal.body, "Envío rechazado en el caso QRT-C-1: el caso está cerrado.");
    std::string title;
    for (const auto& [name, value] : refusal.headers) {
        if (name == "Title") title = value;
    }
    // Header values are limited to ASCII here, so a title with other letters travels as an RFC
    // 2047 encoded word in base64. The title checked earlier is plain ASCII and goes out as it is.
    EXPECT_EQ(title, "=?UTF-8?B?VmF0cmVsdXhpbm86IEVudsOtbyByZWNoYXphZG8=?=");
}

// The limit counts characters, not bytes: "é" takes two bytes in UTF-8, so the 80 kept ones fill
// 160 bytes. A cut by bytes could split a letter and leave invalid UTF-8. The text after the name
// must still follow the "…".
TEST(WebhookFormats, LongReportTextIsCutWhole) {
    EventMessage event = report_event();
    std::string machine;
    for (int i = 0; i < 100; ++i) machine += "é";
    event.data["machine"] = machine;
    event.data.erase("console_link");
    const std::string line = message_line(event, Language::en);
    std::string kept;
    for (int i = 0; i < 80; ++i) kept += "é";
    EXPECT_NE(line.find(": " + kept + "…, Windows"), std::string::npos) << line;
}

}  // namespace

namespace {

using namespace webhooks;

// Only the schedule is replaced, with waits of 0, 5 and 300 seconds. The other limits keep their
// defaults, and the numbers expected below depend on them.
SendLimits test_limits() {
    SendLimits limits;
    limits.schedule = *parse_schedule("0s,5s,5m");
    return limits;
}

TEST(WebhookPolicy, PickWithinLimitsOldestFirst) {
    const SendLimits limits = test_limits();
    const int64_t now = 1000;
    // Endpoint a healthy, b failing (rested), c failing and tried a minute ago.
    const std::vector<EndpointStatus> endpoints = {
        {"a", 0, std::nullopt, std::nullopt, 0},
        {"b", 3, 100, 1000 - 900, 0},
        {"c", 5, 100, 1000 - 60, 0},
    };
    // After the id and the endpoint come the value that orders by age, the time the delivery is
    // due and its failures so far. Age decides among those due, not how long they have been due: 5
    // (age 40, due at 1000) goes before 7 (age 45, due at 10). A delivery due exactly now counts
    // as due; 3, due at 1001, does not. The results are positions in this list, not ids.
    const std::vector<WaitingDelivery> waiting = {
        {1, "a", 50, 900, 0}, {2, "a", 10, 1000, 0}, {3, "a", 30, 1001, 0},
        {4, "a", 20, 0, 1},   {5, "b", 40, 1000, 3}, {6, "b", 5, 2000, 3},
        {7, "b", 45, 10, 3},  {8, "c", 1, 0, 5},     {9, "gone", 0, 0, 0},
    };
    // a: two at once, the oldest due (2 then 4); b: its oldest due (5), one only; c: resting;
    // an endpoint not listed (disabled or removed): held.
    EXPECT_EQ(pick(waiting, endpoints, 0, now, limits), (std::vector<size_t>{1, 3, 4}));
    // Room for one more in flight overall.
    EXPECT_EQ(pick(waiting, endpoints, 7, now, limits), (std::vector<size_t>{1}));
    // a already has two running; b one.
    std::vector<EndpointStatus> busy = endpoints;
    busy[0].in_flight = 2;
    busy[1].in_flight = 1;
    // Three in flight leave room overall, so the empty result comes from the limits of the
    // endpoints themselves.
    EXPECT_TRUE(pick(waiting, busy, 3, now, limits).empty());
}

// after_attempt() leaves its arguments alone and returns the new state of delivery and endpoint,
// which is why the same healthy endpoint can serve several cases. The caller has to store the
// result.
TEST(WebhookPolicy, AfterAnAttempt) {
    const SendLimits limits = test_limits();
    const int64_t now = 10'000;
    const EndpointStatus healthy{"a", 0, std::nullopt, std::nullopt, 1};
    const WaitingDelivery first{1, "a", 1, now, 0};

    // The first failure raises the delivery's count from 0 to 1, and entry 1 of the schedule gives
    // the 5 seconds.
    AttemptOutcome out = after_attempt(first, healthy, {500, ""}, now, 0.0, limits);
    EXPECT_EQ(out.state, DeliveryState::Waiting);
    EXPECT_EQ(out.next_try_at, now + 5);
    EXPECT_EQ(out.failures, 1);
    EXPECT_EQ(out.endpoint.failures_in_a_row, 1);
    EXPECT_EQ(out.endpoint.first_failure_at, now);

    out = after_attempt(first, healthy, {503, "600"}, now, 0.0, limits);
    EXPECT_EQ(out.next_try_at, now + 1 + 600);  // the receiver's wait, longer than the schedule's

    // The third failure in a row makes the endpoint failing; the schedule's end fails it.
    const EndpointStatus twice{"a", 2, now - 50, now - 5, 1};
    // Two counts reach 3 here independently: the endpoint's failures in a row, and the delivery's
    // own, which passes the end of a schedule with three entries.
    out = after_attempt({1, "a", 1, now, 2}, twice, {0, ""}, now, 0.0, limits);
    EXPECT_EQ(out.change, EndpointChange::became_failing);
    EXPECT_EQ(out.state, DeliveryState::Failed);
    EXPECT_FALSE(out.next_try_at);

    // A success after failing makes every waiting delivery due again.
    const EndpointStatus failing{"a", 4, now - 3600, now - 900, 1};
    out = after_attempt({1, "a", 1, now, 1}, failing, {204, ""}, now, 0.0, limits);
    EXPECT_EQ(out.state, DeliveryState::Delivered);
    EXPECT_EQ(out.change, EndpointChange::recovered);
    // Both fields are cleared together, so a later failure starts a new run with a new start time.
    EXPECT_EQ(out.endpoint.failures_in_a_row, 0);
    EXPECT_FALSE(out.endpoint.first_failure_at);

    // 410 disables at once; the delivery waits for the endpoint to come back.
    out = after_attempt(first, healthy, {410, ""}, now, 0.0, limits);
    EXPECT_EQ(out.change, EndpointChange::disabled_gone);
    // The delivery is not marked failed, because the fault lies with the endpoint and the schedule
    // still has entries left.
    EXPECT_EQ(out.state, DeliveryState::Waiting);

    // Five days of failures without a 2xx disable the endpoint.
    const EndpointStatus long_failing{"a", 40, now - limits.disable_after_s, now - 900, 1};
    // The first failure lies exactly disable_after_s back, so the limit itself already disables.
    // The delivery still has a try left, which shows that the endpoint's age of failure decides
    // and not the end of the schedule.
    out = after_attempt({1, "a", 1, now, 1}, long_failing, {502, ""}, now, 0.0, limits);
    EXPECT_EQ(out.change, EndpointChange::disabled_no_success);
}

}  // namespace
