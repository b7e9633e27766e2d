// The console's sign-in rules: password checks, tokens, the same-origin test, session expiry
// and the failed sign-in limits, as plain functions.
#include <gtest/gtest.h>

#include "service/cases/credentials.h"
#include "service/console/auth.h"

namespace {

class ConsoleAuth : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(initialise_credentials()); }
};

TEST_F(ConsoleAuth, PasswordsHashAndVerify) {
    const std::string hash = hash_password("correct horse battery");
    ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_TRUE(verify_password(&hash, "correct horse battery"));
    EXPECT_FALSE(verify_password(&hash, "correct horse batterY"));
    EXPECT_FALSE(verify_password(&hash, ""));
    // No account: the dummy hash is checked and the answer is always no.
    EXPECT_FALSE(verify_password(nullptr, "correct horse battery"));
    EXPECT_FALSE(verify_password(nullptr, "a password that no account has"));
    EXPECT_NE(hash_password("correct horse battery"), hash) << "each hash has its own salt";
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
        EXPECT_EQ(acceptable_password(c.password), c.acceptable) << c.password;
    const std::string generated = generate_password();
    EXPECT_EQ(generated.size(), 20u);
    EXPECT_TRUE(acceptable_password(generated));
    EXPECT_NE(generate_password(), generated);
}

TEST_F(ConsoleAuth, AccountNames) {
    for (const char* good : {"ana", "j.perez", "tech-01", "a", "x_y"}) {
        EXPECT_TRUE(valid_account_name(good)) << good;
    }
    for (const char* bad : {"", "Ana", ".hidden", "-a", "a b", "a/b", "ñu", "a;drop"}) {
        EXPECT_FALSE(valid_account_name(bad)) << bad;
    }
    EXPECT_TRUE(valid_account_name(std::string(64, 'a')));
    EXPECT_FALSE(valid_account_name(std::string(65, 'a')));
}

TEST_F(ConsoleAuth, SessionTokensAndRequestTokens) {
    const std::string token = new_session_token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(new_session_token(), token);
    // Only the hash is kept: it is not the token and does not lead back to it.
    EXPECT_EQ(session_key(token), to_hex(sha256(token)));
    EXPECT_NE(session_key(token), token);
    // The request token is fixed per session, differs between sessions, and is neither the
    // session token nor its stored hash.
    const std::string csrf = csrf_token_for(token);
    EXPECT_EQ(csrf.size(), 64u);
    EXPECT_EQ(csrf_token_for(token), csrf);
    EXPECT_NE(csrf_token_for(new_session_token()), csrf);
    EXPECT_NE(csrf, token);
    EXPECT_NE(csrf, session_key(token));

    EXPECT_TRUE(tokens_equal(csrf, csrf));
    EXPECT_FALSE(tokens_equal(csrf, csrf.substr(1)));
    EXPECT_FALSE(tokens_equal("", ""));
    std::string changed = csrf;
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(tokens_equal(csrf, changed));
}

TEST_F(ConsoleAuth, Cookies) {
    EXPECT_EQ(cookie_value("__Host-session=abc", "__Host-session"), "abc");
    EXPECT_EQ(cookie_value("theme=dark; __Host-session=abc; x=1", "__Host-session"), "abc");
    EXPECT_EQ(cookie_value("x-__Host-session=abc", "__Host-session"), std::nullopt);
    EXPECT_EQ(cookie_value("session=abc", "__Host-session"), std::nullopt);
    EXPECT_EQ(cookie_value("", "__Host-session"), std::nullopt);
    EXPECT_EQ(session_cookie("abc"),
              "__Host-session=abc; Path=/; Secure; HttpOnly; SameSite=Strict");
    EXPECT_EQ(session_cookie(""),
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
        EXPECT_EQ(same_origin(c.origin, c.fetch_site, "console.example:9443", c.tls), c.allowed)
            << c.origin.value_or("-") << " " << c.fetch_site.value_or("-");
    }
    EXPECT_FALSE(same_origin(O("https://"), std::nullopt, "", true));
}

TEST_F(ConsoleAuth, SessionExpiry) {
    const SessionLimits limits{1800, 43200};
    const int64_t t = 1'800'000'000;
    EXPECT_TRUE(session_alive(t, t, t, limits));
    EXPECT_TRUE(session_alive(t, t, t + 1799, limits));
    EXPECT_FALSE(session_alive(t, t, t + 1800, limits)) << "idle";
    EXPECT_TRUE(session_alive(t, t + 43000, t + 43199, limits));
    EXPECT_FALSE(session_alive(t, t + 43199, t + 43200, limits)) << "absolute, even in use";
    EXPECT_FALSE(session_alive(t, t, t - 3600, limits)) << "a clock far behind the sign-in";
}

TEST_F(ConsoleAuth, SignInLimitsSlowThenRefuse) {
    SignInLimiter limiter(SignInLimits{3, 60, 10, 900});
    const int64_t t = 1'800'000'000;
    // Three failures cost nothing...
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(limiter.wait_for("ana", "10.0.0.1", t), 0);
        limiter.record_failure("ana", "10.0.0.1", t);
    }
    // ...then each further one doubles the wait: 2, 4, 8 ... seconds after the last failure.
    EXPECT_EQ(limiter.wait_for("ana", "10.0.0.1", t), 2);
    EXPECT_EQ(limiter.wait_for("ana", "10.0.0.1", t + 1), 1);
    EXPECT_EQ(limiter.wait_for("ana", "10.0.0.1", t + 2), 0);
    limiter.record_failure("ana", "10.0.0.1", t + 2);
    EXPECT_EQ(limiter.wait_for("ana", "10.0.0.1", t + 2), 4);
    // The account is slowed from any address, and the address for any account.
    EXPECT_EQ(limiter.wait_for("ana", "10.0.0.2", t + 2), 4);
    EXPECT_EQ(limiter.wait_for("bea", "10.0.0.1", t + 2), 4);
    EXPECT_EQ(limiter.wait_for("bea", "10.0.0.2", t + 2), 0);
    int64_t now = t + 2;
    for (int failures = 5; failures <= 10; ++failures) {
        now += limiter.wait_for("ana", "10.0.0.1", now);
        limiter.record_failure("ana", "10.0.0.1", now);
    }
    // Ten failures: refused until the window (from the first failure) ends.
    EXPECT_EQ(limiter.wait_for("ana", "10.0.0.1", now), t + 900 - now);
    EXPECT_GT(limiter.wait_for("ana", "10.0.0.9", now), 0);
    EXPECT_EQ(limiter.wait_for("ana", "10.0.0.1", t + 900), 0);
    // A success clears the account's count but not the address's.
    limiter.record_success("ana");
    EXPECT_EQ(limiter.wait_for("ana", "10.0.0.9", now), 0);
    EXPECT_GT(limiter.wait_for("ana", "10.0.0.1", now), 0);
}

TEST_F(ConsoleAuth, SignInDelayIsCapped) {
    SignInLimiter limiter(SignInLimits{0, 5, 1000, 900});
    const int64_t t = 1'800'000'000;
    for (int i = 0; i < 20; ++i) limiter.record_failure("ana", "a", t);
    EXPECT_EQ(limiter.wait_for("ana", "a", t), 5);
}

}  // namespace
