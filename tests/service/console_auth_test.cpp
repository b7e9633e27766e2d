// The console's sign-in rules: password checks, tokens, the same-origin test, session expiry
// and the failed sign-in limits, as plain functions.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "service/cases/credentials.h"
#include "service/console/auth.h"
#include "service/console/password_checks.h"

using console::SignInLimits;

namespace {

class ConsoleAuth : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(cases::initialise_credentials()); }
};

TEST_F(ConsoleAuth, PasswordsHashAndVerify) {
    const std::string hash = console::hash_password("correct horse battery");
    ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_TRUE(console::verify_password(&hash, "correct horse battery"));
    EXPECT_FALSE(console::verify_password(&hash, "correct horse batterY"));
    EXPECT_FALSE(console::verify_password(&hash, ""));
    // No account: the dummy hash is checked and the answer is always no.
    EXPECT_FALSE(console::verify_password(nullptr, "correct horse battery"));
    EXPECT_FALSE(console::verify_password(nullptr, "a password that no account has"));
    EXPECT_NE(console::hash_password("correct horse battery"), hash)
        << "each hash has its own salt";
}

TEST_F(ConsoleAuth, PasswordRules) {
    struct Case {
        std::string password;
        bool acceptable;
    };
    const Case cases[] = {
        {"", false},
        {"elevenchars", false},
        {"twelve chars", true},
        {std::string(256, 'x'), true},
        {std::string(257, 'x'), false},
        {"contraseña-ñandú", true},   // 16 characters, 18 bytes
        {"ñññññññññññ", false},       // 11 characters in 22 bytes
        {"tab\there is bad", false},  // a control character
        {"line\nbreak is bad", false},
        {std::string("\xC3\x28 not utf-8 text"), false},
        {std::string("overlong \xC0\xAF slash"), false},
        {std::string("surrogate \xED\xA0\x80 half"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(console::acceptable_password(c.password), c.acceptable) << c.password;
    const std::string generated = console::generate_password();
    EXPECT_EQ(generated.size(), 20u);
    EXPECT_TRUE(console::acceptable_password(generated));
    EXPECT_NE(console::generate_password(), generated);
}

TEST_F(ConsoleAuth, AccountNames) {
    for (const char* good : {"ana", "j.perez", "tech-01", "a", "x_y"}) {
        EXPECT_TRUE(console::valid_account_name(good)) << good;
    }
    for (const char* bad : {"", "Ana", ".hidden", "-a", "a b", "a/b", "ñu", "a;drop"}) {
        EXPECT_FALSE(console::valid_account_name(bad)) << bad;
    }
    EXPECT_TRUE(console::valid_account_name(std::string(64, 'a')));
    EXPECT_FALSE(console::valid_account_name(std::string(65, 'a')));
}

TEST_F(ConsoleAuth, SessionTokensAndRequestTokens) {
    const std::string token = console::new_session_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(console::new_session_token(), token);
    // Only the hash is kept: it is not the token and does not lead back to it.
    EXPECT_EQ(console::session_key(token), cases::to_hex(cases::sha256(token)));
    EXPECT_NE(console::session_key(token), token);
    // The request token is fixed per session, differs between sessions, and is neither the
    // session token nor its stored hash.
    const std::string csrf = console::csrf_token_for(token);
    EXPECT_EQ(csrf.size(), 64u);
    EXPECT_EQ(console::csrf_token_for(token), csrf);
    EXPECT_NE(console::csrf_token_for(console::new_session_token()), csrf);
    EXPECT_NE(csrf, token);
    EXPECT_NE(csrf, console::session_key(token));

    EXPECT_TRUE(console::tokens_equal(csrf, csrf));
    EXPECT_FALSE(console::tokens_equal(csrf, csrf.substr(1)));
    EXPECT_FALSE(console::tokens_equal("", ""));
    std::string changed = csrf;
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(console::tokens_equal(csrf, changed));
}

TEST_F(ConsoleAuth, Cookies) {
    EXPECT_EQ(console::cookie_value("__Host-session=abc", "__Host-session"), "abc");
    EXPECT_EQ(console::cookie_value("theme=dark; __Host-session=abc; x=1", "__Host-session"),
              "abc");
    EXPECT_EQ(console::cookie_value("x-__Host-session=abc", "__Host-session"), std::nullopt);
    EXPECT_EQ(console::cookie_value("session=abc", "__Host-session"), std::nullopt);
    EXPECT_EQ(console::cookie_value("", "__Host-session"), std::nullopt);
    EXPECT_EQ(console::session_cookie("abc"),
              "__Host-session=abc; Path=/; Secure; HttpOnly; SameSite=Strict");
    EXPECT_EQ(console::session_cookie(""),
              "__Host-session=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
}

TEST_F(ConsoleAuth, SameOrigin) {
    using O = std::optional<std::string>;
    struct Case {
        O origin;
        O fetch_site;
        bool tls;
        bool allowed;
    };
    const Case cases[] = {
        {"https://console.example:9443", "same-origin", true, true},
        {"https://console.example:9443", std::nullopt, true, true},
        {std::nullopt, "same-origin", true, true},
        {std::nullopt, std::nullopt, true, true},  // not a browser: the request token decides
        {"https://evil.example", "cross-site", true, false},
        {"https://evil.example", std::nullopt, true, false},
        {std::nullopt, "cross-site", true, false},
        {std::nullopt, "same-site", true, false},
        {"null", std::nullopt, true, false},
        {"http://console.example:9443", std::nullopt, true, false},  // downgraded scheme
        {"https://console.example", std::nullopt, true, false},      // another port
        {"https://console.example:9443.evil.example", std::nullopt, true, false},
        {"http://console.example:9443", "same-origin", false, true},  // behind a proxy
    };
    for (const Case& c : cases) {
        EXPECT_EQ(console::same_origin(c.origin, c.fetch_site, "console.example:9443", c.tls),
                  c.allowed)
            << c.origin.value_or("-") << " " << c.fetch_site.value_or("-");
    }
    EXPECT_FALSE(console::same_origin(O("https://"), std::nullopt, "", true));
}

TEST_F(ConsoleAuth, SessionExpiry) {
    const console::SessionLimits limits{1800, 43200};
    const int64_t t = 1'800'000'000;
    EXPECT_TRUE(console::session_alive(t, t, t, limits));
    EXPECT_TRUE(console::session_alive(t, t, t + 1799, limits));
    EXPECT_FALSE(console::session_alive(t, t, t + 1800, limits)) << "idle";
    EXPECT_TRUE(console::session_alive(t, t + 43000, t + 43199, limits));
    EXPECT_FALSE(console::session_alive(t, t + 43199, t + 43200, limits))
        << "absolute, even in use";
    EXPECT_FALSE(console::session_alive(t, t, t - 3600, limits))
        << "a clock far behind the sign-in";
}

TEST_F(ConsoleAuth, AddressLimitSlowsThenRefuses) {
    console::SignInLimiter limiter(SignInLimits{3, 60, 10, 900});
    const int64_t t = 1'800'000'000;
    // Three failures cost nothing...
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(limiter.reserve("10.0.0.1", t), 0);
        limiter.settle("10.0.0.1", true, t);
    }
    // ...then each further one waits 2, 4, 8 ... seconds after the last failure.
    EXPECT_EQ(limiter.reserve("10.0.0.1", t), 2);
    EXPECT_EQ(limiter.reserve("10.0.0.1", t + 1), 1);
    ASSERT_EQ(limiter.reserve("10.0.0.1", t + 2), 0);
    limiter.settle("10.0.0.1", true, t + 2);
    EXPECT_EQ(limiter.reserve("10.0.0.1", t + 2), 4);
    // Another address is not held up.
    ASSERT_EQ(limiter.reserve("10.0.0.2", t + 2), 0);
    limiter.settle("10.0.0.2", false, t + 2);
    int64_t now = t + 2;
    for (int failures = 5; failures <= 10; ++failures) {
        now += limiter.reserve("10.0.0.1", now);
        ASSERT_EQ(limiter.reserve("10.0.0.1", now), 0) << failures;
        limiter.settle("10.0.0.1", true, now);
    }
    // Ten failures: refused until the window (from the first failure) ends, then forgotten.
    EXPECT_EQ(limiter.reserve("10.0.0.1", now), t + 900 - now);
    EXPECT_EQ(limiter.reserve("10.0.0.1", t + 900), 0);
}

TEST_F(ConsoleAuth, AddressLimitHoldsAgainstAttemptsInFlight) {
    console::SignInLimiter limiter(SignInLimits{3, 60, 10, 900});
    const int64_t t = 1'800'000'000;
    // Attempts sent at once: the free ones go ahead, the next waits for their outcome.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.reserve("a", t), 0) << i;
    EXPECT_EQ(limiter.reserve("a", t), 1);
    // One right: its reservation is given back, and one more may go.
    limiter.settle("a", false, t);
    EXPECT_EQ(limiter.reserve("a", t), 0);
    EXPECT_EQ(limiter.reserve("a", t), 1);
    // All three in flight wrong: past the free failures, the wait after the last.
    for (int i = 0; i < 3; ++i) limiter.settle("a", true, t);
    EXPECT_EQ(limiter.reserve("a", t), 2);
}

TEST_F(ConsoleAuth, SignInDelayIsCapped) {
    const SignInLimits limits{0, 5, 1000, 900};
    EXPECT_EQ(console::failure_delay_s(0, limits), 2);
    EXPECT_EQ(console::failure_delay_s(1, limits), 4);
    EXPECT_EQ(console::failure_delay_s(20, limits), 5);
    EXPECT_EQ(console::failure_delay_s(1000, limits), 5);
    EXPECT_EQ(console::failure_delay_s(2, SignInLimits{3, 60, 10, 900}), 0);
}

TEST_F(ConsoleAuth, AccountPacingSpacesChecksAndNeverRefuses) {
    console::AccountPacing pacing(SignInLimits{1, 8, 10, 900});
    const int64_t t = 5'000'000;  // milliseconds
    int64_t not_before = 0;
    ASSERT_TRUE(pacing.try_start("ana", t, not_before));
    // One check of an account at a time; other accounts are not held up.
    EXPECT_FALSE(pacing.try_start("ana", t, not_before));
    EXPECT_EQ(not_before, INT64_MAX);
    int64_t other = 0;
    ASSERT_TRUE(pacing.try_start("bea", t, other));
    pacing.finished("bea", true, t);
    pacing.finished("ana", true, t + 100);
    // After the free failure, 2 s after the last one; then 4, then 8, and no longer.
    EXPECT_FALSE(pacing.try_start("ana", t + 100, not_before));
    EXPECT_EQ(not_before, t + 2100);
    int64_t now = t + 2100;
    for (int64_t wait : {4000, 8000, 8000, 8000, 8000, 8000, 8000, 8000, 8000, 8000, 8000}) {
        ASSERT_TRUE(pacing.try_start("ana", now, not_before));
        pacing.finished("ana", true, now);
        EXPECT_FALSE(pacing.try_start("ana", now + wait - 1, not_before));
        EXPECT_EQ(not_before, now + wait);
        now += wait;
    }
    // Many failures never lock the account: its turn comes, and a success forgets them.
    ASSERT_TRUE(pacing.try_start("ana", now, not_before));
    pacing.finished("ana", false, now);
    EXPECT_TRUE(pacing.try_start("ana", now, not_before));
    pacing.finished("ana", false, now);
    // Failures older than the window (from the first failure) are forgotten.
    console::AccountPacing short_window(SignInLimits{0, 60, 10, 10});
    for (int64_t at : {t, t + 4000}) {  // waits of 4, then 8 s
        ASSERT_TRUE(short_window.try_start("cai", at, not_before)) << at;
        short_window.finished("cai", true, at);
    }
    EXPECT_FALSE(short_window.try_start("cai", t + 9999, not_before));
    EXPECT_TRUE(short_window.try_start("cai", t + 10000, not_before));
}

TEST_F(ConsoleAuth, PasswordChecksAreBoundedAndOneAtATimePerAccount) {
    // Eight places, so an account may hold two; the checks wait on a gate the test opens.
    console::PasswordChecks checks(2, 8, SignInLimits{100, 60, 10, 900});
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0, most_running = 0, done = 0;
    std::atomic<int> ana_running{0};
    bool ana_overlapped = false;
    const auto check = [&](bool ana) {
        return [&, ana] {
            std::unique_lock<std::mutex> lock(mutex);
            if (ana && ana_running.fetch_add(1) > 0) ana_overlapped = true;
            most_running = std::max(most_running, ++running);
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            --running;
            if (ana) ana_running.fetch_sub(1);
            ++done;
            changed.notify_all();
            return true;  // a wrong password: paced, but free failures here
        };
    };
    using Admission = console::PasswordChecks::Admission;
    EXPECT_EQ(checks.submit("ana", check(true)), Admission::Queued);
    EXPECT_EQ(checks.submit("ana", check(true)), Admission::Queued);
    EXPECT_EQ(checks.submit("ana", check(true)), Admission::Busy) << "a quarter per account";
    for (const char* name : {"bea", "cai", "dan", "eva", "fay"}) {
        EXPECT_EQ(checks.submit(name, check(false)), Admission::Queued) << name;
    }
    EXPECT_EQ(checks.submit("", check(false)), Admission::Queued) << "the eighth place";
    EXPECT_EQ(checks.submit("gil", check(false)), Admission::Busy) << "over the bound";
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return running == 2; });
        open = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done == 8; });
    }
    EXPECT_EQ(most_running, 2) << "two threads";
    EXPECT_FALSE(ana_overlapped) << "one check of an account at a time";
    EXPECT_EQ(checks.submit("gil", check(false)), Admission::Queued) << "places given back";
    checks.stop();
    EXPECT_EQ(done, 9) << "what is queued runs before the stop ends";
}

}  // namespace
