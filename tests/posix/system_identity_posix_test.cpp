#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "collectors/system_identity.h"
#include "platform/posix/identity_files.h"
#include "platform/posix/kernel_release.h"
#include "platform/posix/text_files.h"
#include "tests/posix/fixture_tree.h"

namespace {

namespace fs = std::filesystem;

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
