// What a console window is given: CR LF line ends, and writes that never split a character.
#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"

namespace {

TEST(ConsoleWindowText, EveryLineFeedBecomesCarriageReturnLineFeed) {
    struct Row {
        const char* text;
        std::u16string expected;
    };
    const Row rows[] = {
        {"", u""},
        {"\n", u"\r\n"},
        {"Scan interrupted.\n", u"Scan interrupted.\r\n"},
        {"\nPara enviar\nAl pegarlo\n", u"\r\nPara enviar\r\nAl pegarlo\r\n"},
        {"already\r\nended\r\n", u"already\r\nended\r\n"},
        {"\n\n", u"\r\n\r\n"},
        {"a\r\n\nb", u"a\r\n\r\nb"},
        {"lone\rreturn", u"lone\rreturn"},
        {"c\xc3\xb3"
         "digo \xf0\x9f\x98\x80\n",
         u"c\u00f3digo \U0001F600\r\n"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(console_window_text(row.text), row.expected) << row.text;
    }
}

TEST(ConsoleWindowText, AChunkNeverEndsBetweenTheHalvesOfASurrogatePair) {
    const std::u16string pair = u"\U0001F600";  // D83D DE00
    struct Row {
        std::u16string text;
        size_t max_units;
        size_t expected;
    };
    const Row rows[] = {
        {u"", 4, 0},
        {u"abc", 4, 3},
        {u"abcd", 4, 4},
        {u"abcde", 4, 4},
        {u"abc" + pair, 4, 3},        // would end after the high half: shorter by one
        {u"ab" + pair + u"c", 4, 4},  // the pair fits whole
        {pair + pair, 3, 2},
        {u"abc" + pair, 5, 5},  // all of it fits
        {u"abc\xD83D", 4, 4},   // an unpaired high half at the very end is written as it is
        {u"abc\xDE00x", 4, 4},  // a low half is never the end of a pair's first part
    };
    for (const Row& row : rows) {
        EXPECT_EQ(console_chunk_length(row.text, row.max_units), row.expected)
            << "length " << row.text.size() << ", max " << row.max_units;
    }
}

TEST(ConsoleWindowText, ChunksOfALongTextPutEveryCharacterWhole) {
    // 16383 single units and then pairs: the first write would end inside the first pair.
    std::u16string pairs;
    for (int i = 0; i < 10; ++i) pairs += u"\U0001F600";
    const std::u16string long_text = std::u16string(16383, u'x') + pairs;
    std::u16string_view left = long_text;
    std::u16string joined;
    while (!left.empty()) {
        const size_t chunk = console_chunk_length(left, 16384);
        ASSERT_GT(chunk, 0u);
        const char16_t last = left[chunk - 1];
        EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF) << "chunk ends in a high half";
        joined.append(left.substr(0, chunk));
        left.remove_prefix(chunk);
    }
    EXPECT_EQ(joined, long_text);
}

}  // namespace
