#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "collectors/system_identity.h"
#include "platform/posix/text_files.h"
#include "tests/posix/fixture_tree.h"

namespace {

namespace fs = std::filesystem;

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
    for (const auto& [text, expected] : cases) EXPECT_EQ(os_release_pretty_name(text), expected) << text;
}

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

class IdentityTree : public FixtureTree {
protected:
    std::string fragment(const char* release = "6.1.0-18-amd64", const char* machine = "x86_64") {
        return system_identity_fragment(read_system_identity_at(root(), release, machine));
    }
};

TEST_F(IdentityTree, ReadsDmiOsReleaseAndFirmware) {
    write("sys/class/dmi/id/sys_vendor", "QEMU\n");
    write("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
    write("sys/class/dmi/id/board_name", "\n");
    write("sys/class/dmi/id/bios_version", "1.16.2-debian-1.16.2-1  \n\n");
    write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    fs::create_directories(root_ / "sys/firmware/efi");
    EXPECT_EQ(fragment(),
              "{\"machine\":{\"manufacturer\":\"QEMU\",\"model\":\"Standard PC (Q35 + ICH9, 2009)\","
              "\"motherboard\":null,\"bios\":\"1.16.2-debian-1.16.2-1  \\u000a\","
              "\"architecture\":\"x64\"},\"os\":{\"name\":\"Debian GNU/Linux 12 (bookworm)\","
              "\"version\":\"6.1\",\"build\":\"0\",\"architecture\":\"x64\",\"boot_mode\":\"UEFI\"}}");
}

TEST_F(IdentityTree, FallsBackWhenSourcesAreMissing) {
    // No DMI files, no /etc/os-release but /usr/lib/os-release, DMI firmware only.
    write("usr/lib/os-release", "PRETTY_NAME=\"Fallback OS\"\n");
    fs::create_directories(root_ / "sys/firmware/dmi");
    EXPECT_EQ(fragment("6.8", "aarch64"),
              "{\"machine\":{\"manufacturer\":null,\"model\":null,\"motherboard\":null,\"bios\":null,"
              "\"architecture\":\"arm64\"},\"os\":{\"name\":\"Fallback OS\",\"version\":null,"
              "\"build\":null,\"architecture\":\"arm64\",\"boot_mode\":\"LEGACY\"}}");

    fs::remove(root_ / "usr/lib/os-release");
    fs::remove_all(root_ / "sys/firmware");
    const std::string bare = fragment("5.10.0", "i686");
    EXPECT_NE(bare.find("\"name\":\"Linux\",\"version\":\"5.10\",\"build\":\"0\",\"architecture\":\"x86\","
                        "\"boot_mode\":\"UNKNOWN\""),
              std::string::npos)
        << bare;
}

TEST(SystemIdentityLive, DescribesThisMachine) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const std::string fragment = collect_system_identity();
    const auto kernel = parse_kernel_release(names.release);
    ASSERT_TRUE(kernel.has_value());
    const std::string version = "\"version\":\"" + std::to_string(kernel->major) + "." +
                                std::to_string(kernel->minor) + "\"";
    EXPECT_NE(fragment.find(version), std::string::npos) << fragment;
    EXPECT_EQ(fragment.front(), '{');
    EXPECT_EQ(fragment.back(), '}');
}

}  // namespace

namespace {

TEST(ProcMeminfo, ReadsTotalAvailableAndLoad) {
    const char* text =
        "MemTotal:       16303580 kB\nMemFree:          812345 kB\nMemAvailable:    8151790 kB\n";
    const auto status = parse_meminfo(text);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->total_bytes, 16303580ull * 1024);
    EXPECT_EQ(status->available_bytes, 8151790ull * 1024);
    EXPECT_EQ(status->load_percent, 50u);
    EXPECT_FALSE(parse_meminfo("MemTotal: 100 kB\n").has_value());      // no MemAvailable
    EXPECT_FALSE(parse_meminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n").has_value());
    EXPECT_FALSE(meminfo_kib("MemTotalX: 5 kB\n", "MemTotal").has_value());
    EXPECT_EQ(parse_meminfo("MemTotal: 100 kB\nMemAvailable: 100 kB\n")->load_percent, 0u);
}

TEST(ProcStat, SumsTheFieldsIntoIdleKernelAndUser) {
    const auto times = parse_proc_stat_times("cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(times.has_value());
    EXPECT_EQ(times->idle, 405u);
    EXPECT_EQ(times->kernel, 30u + 6 + 7 + 8 + 400 + 5);
    EXPECT_EQ(times->user, 12u);
    const auto old_kernel = parse_proc_stat_times("cpu  1 2 3 4\n");
    ASSERT_TRUE(old_kernel.has_value());
    EXPECT_EQ(old_kernel->kernel, 7u);
    EXPECT_FALSE(parse_proc_stat_times("cpu0 1 2 3 4\n").has_value());
    EXPECT_FALSE(parse_proc_stat_times("cpu  1 2\n").has_value());
}

TEST(SystemTimesLive, AdvanceOnThisMachine) {
    const auto first = read_system_times();
    const auto memory = read_memory_status();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(memory->total_bytes, memory->available_bytes);
    const uint64_t start = tick_count_ms();
    sleep_ms(30);
    EXPECT_GE(tick_count_ms() - start, 30u);
    const auto second = read_system_times();
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(second->kernel + second->user, first->kernel + first->user);
}

}  // namespace
