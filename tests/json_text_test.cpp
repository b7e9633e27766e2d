#include "json/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(JsonQuote, EscapesQuoteBackslashAndControlBytesOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"a\"b\\", "\"a\\\"b\\\\\""},
        {"\n", "\"\\u000a\""},
        {"\t", "\"\\u0009\""},
        {std::string(1, '\0'), "\"\\u0000\""},
        {"\x1f", "\"\\u001f\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"\x7f", "\"\x7f\""},
        {"\x80\xff", "\"\x80\xff\""},
    };
    for (const Case& c : cases) EXPECT_EQ(json_quote(c.input), c.expected) << c.input;
}

TEST(ToUtf8, ConvertsWholeLengthAndReplacesUnpairedSurrogates) {
    struct Case {
        std::u16string input;
        std::string expected;
    };
    const Case cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {u"\u00e9", "\xc3\xa9"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd"},
        {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},
        {std::u16string{char16_t(0xD83D), u'x'}, "\xef\xbf\xbdx"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_utf8(c.input), c.expected);
}

TEST(FromUtf8, DecodesAndReplacesEveryInvalidByte) {
    struct Case {
        std::string input;
        std::u16string expected;
    };
    const Case cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xc3\xa9", u"\u00e9"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xff", u"\ufffd"},
        {"a\xc3", u"a\ufffd"},            // truncated sequence
        {"\xc0\xaf", u"\ufffd\ufffd"},    // overlong
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},  // encoded surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(from_utf8(c.input), c.expected) << c.input;
    EXPECT_EQ(to_utf8(from_utf8("Debian GNU/Linux \xc3\xa9")), "Debian GNU/Linux \xc3\xa9");
}

TEST(FormatFixed2, RoundsTheExactBinaryValueToTwoDecimals) {
    struct Case {
        double input;
        const char* expected;
    };
    const Case cases[] = {
        {0.0, "0.00"},       {0.125, "0.12"},     {0.375, "0.38"},   {2.675, "2.67"},
        {99.995, "100.00"},  {100.0, "100.00"},   {-1.5, "-1.50"},   {0.005, "0.01"},
        {0.015, "0.01"},     {33.333333, "33.33"}, {15.87, "15.87"},
        {1e20, "100000000000000000000.00"},
        {17036214272.0 / 1073741824.0, "15.87"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_fixed2(c.input), c.expected) << c.input;
}

TEST(FormatUint, WritesPlainDecimalDigits) {
    EXPECT_EQ(format_uint(uint32_t{0}), "0");
    EXPECT_EQ(format_uint(uint32_t{4294967295u}), "4294967295");
    EXPECT_EQ(format_uint(uint64_t{18446744073709551615ull}), "18446744073709551615");
    EXPECT_EQ(format_uint(uint64_t{1000}), "1000");
}

TEST(JsonReadUint, ReadsTheNumberAfterTheFirstQuotedKey) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::string text;
        std::string key;
        uint64_t expected;
    };
    const Case cases[] = {
        {"{\"installed_mb\":null}", "installed_mb", 0},
        {"{\"threads\": 8}", "threads", 8},
        {"{\"threads\":\n\t 12,", "threads", 12},
        {"{\"other\":5}", "threads", 0},
        {"{\"a\":1,\"a\":2}", "a", 1},
        {"{\"installed_mb\":4096}", "mb", 0},
        {"{\"a\":+7}", "a", 7},
        {"{\"a\":-1}", "a", kMax},
        {"{\"a\":-5}", "a", kMax - 4},
        {"{\"a\":18446744073709551615}", "a", kMax},
        {"{\"a\":18446744073709551616}", "a", kMax},
        {"{\"a\":99999999999999999999999}", "a", kMax},
        {"{\"a\":-99999999999999999999999}", "a", kMax},
        {"{\"a\":12.75}", "a", 12},
        {"{\"a\":\"3\"}", "a", 0},
        {"{\"a\":{", "a", 0},
        {"{\"a\":", "a", 0},
        {"{\"a\":- 3}", "a", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(json_read_uint(c.text, c.key), c.expected) << c.text;
}

TEST(JsonObjectBody, CutsTheFirstAndLastByte) {
    EXPECT_EQ(json_object_body("{}"), "");
    EXPECT_EQ(json_object_body("{\"a\":1}"), "\"a\":1");
    EXPECT_EQ(json_object_body("[1]"), "1");
    // Shorter than two bytes: nothing to cut, nothing read out of bounds.
    EXPECT_EQ(json_object_body("{"), "");
    EXPECT_EQ(json_object_body(""), "");
}

TEST(MarkerAndEquality, AreExactByteTests) {
    EXPECT_TRUE(contains_marker("{\"mode\":\"EMERGENCY\"}", "\"EMERGENCY\""));
    EXPECT_FALSE(contains_marker("{\"mode\":\"EMERGENCY_X\"}", "\"EMERGENCY\""));
    EXPECT_FALSE(contains_marker("{\"a\": null}", ":null"));
    EXPECT_TRUE(text_equals("OK", "OK"));
    EXPECT_FALSE(text_equals("OK", "ok"));
    EXPECT_FALSE(text_equals("OK", "OK "));
    EXPECT_FALSE(text_equals(u"13-devices", u"13-DEVICES"));
}

}  // namespace
