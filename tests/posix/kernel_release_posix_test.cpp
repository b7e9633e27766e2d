#include <gtest/gtest.h>

#include "platform/posix/kernel_release.h"

namespace {

TEST(KernelRelease, TakesTheFirstThreeNumbers) {
    struct Case {
        const char* release;
        std::optional<KernelVersion> expected;
    };
    const Case cases[] = {
        {"6.1.0-18-amd64", KernelVersion{6, 1, 0}},
        {"5.15.133.1-microsoft-standard-WSL2", KernelVersion{5, 15, 133}},
        {"6.8.12", KernelVersion{6, 8, 12}},
        {"6.8", std::nullopt},
        {"6.8-rc1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = parse_kernel_release(c.release);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.release;
        if (got) {
            EXPECT_EQ(got->major, c.expected->major);
            EXPECT_EQ(got->minor, c.expected->minor);
            EXPECT_EQ(got->build, c.expected->build);
        }
    }
    EXPECT_EQ(architecture_of_machine("x86_64"), kArchitectureAmd64);
    EXPECT_EQ(architecture_of_machine("aarch64"), kArchitectureArm64);
    EXPECT_EQ(architecture_of_machine("riscv64"), kArchitectureX86);
}

}  // namespace
