#include <gtest/gtest.h>

#include "platform/posix/os_release.h"

namespace {

TEST(OsRelease, ReadsPrettyNameInAnyQuoting) {
    const std::pair<const char*, const char*> cases[] = {
        {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single quoted'\n", "Single quoted"},
        {"PRETTY_NAME=Bare\n", "Bare"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
        {"PRETTY_NAME=\"\"\n", ""},
        {"NAME=x\n", ""},
        {"XPRETTY_NAME=\"no\"\n", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(os_release_pretty_name(text), expected) << text;
}

}  // namespace
