#include "platform/posix/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Any bytes come back as they were, and two different byte strings never share one text.
TEST(PathText, BytesComeBackUnchanged) {
    const std::string cases[] = {
        "",
        "/tmp/out",
        "/tmp/caf\xe9 dir",            // Latin-1 e acute: not UTF-8
        "/tmp/caf\xef\xbf\xbd dir",    // U+FFFD written out
        "/tmp/caf\xc3\xa9 dir",        // e acute in UTF-8
        "/tmp/\xf0\x9f\x98\x80",       // outside the basic plane: a surrogate pair
        "\xed\xa0\x80\xed\xb2\x80",    // surrogates written as UTF-8: not well formed
        "\xc0\xaf \xe0\x80\xaf \xf5",  // overlong forms, a byte above F4
        "\xe2\x82",                    // a sequence cut short at the end
        "\xf0\x9f\x98\x80\xe9",        // a pair followed by a lone byte
        std::string("a\0b", 3),
    };
    for (const std::string& bytes : cases) {
        EXPECT_EQ(path_to_bytes(path_from_bytes(bytes)), bytes) << bytes;
    }
    EXPECT_NE(path_from_bytes("caf\xe9"), path_from_bytes("caf\xef\xbf\xbd"));
    EXPECT_NE(path_from_bytes("\xed\xb2\x80"), path_from_bytes("\x80"));
}

TEST(PathText, WellFormedTextIsItsUtf16AndOtherBytesAreMarked) {
    EXPECT_EQ(path_from_bytes("caf\xc3\xa9"), u"caf\u00e9");
    EXPECT_EQ(path_from_bytes("caf\xe9"), u"caf\xdce9");
    EXPECT_EQ(path_from_bytes("\xf0\x9f\x98\x80"), u"\U0001F600");
    // Shown on a console, a marked byte is the replacement character.
    EXPECT_EQ(to_utf8(path_from_bytes("caf\xe9 dir")), "caf\xef\xbf\xbd dir");
    // Text that did not come from bytes maps as UTF-8; a lone surrogate as U+FFFD.
    EXPECT_EQ(path_to_bytes(u"caf\u00e9"), "caf\xc3\xa9");
    EXPECT_EQ(path_to_bytes(u"\xd800x"), "\xef\xbf\xbdx");
    EXPECT_EQ(path_to_bytes(u"\xdc41"), "\xef\xbf\xbd");
}

}  // namespace
