#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "collectors/network.h"
#include "collectors/processes.h"
#include "platform/posix/adapter_walk.h"
#include "platform/posix/process_walk.h"
#include "platform/posix/text_files.h"
#include "tests/posix/fixture_tree.h"

// Found by argument-dependent lookup only in the namespace of AdapterEntry.
static bool operator==(const AdapterEntry& a, const AdapterEntry& b) {
    return a.if_type == b.if_type && a.up == b.up && a.has_unicast == b.has_unicast;
}

namespace {

TEST(AdapterTable, ReadsTypeStateAndAddressesOfEachLink) {
    const std::vector<LinkRecord> links = {
        {"lo", 772, false, true},  // loopback's state is "unknown"
        {"eth0", 1, true, true},
        {"wlan0", 801, false, true},  // down with an address left on it
        {"dummy0", 1, false, false},  // running, state "unknown": not up
        {"eth1", 1, true, false},     // up, no address yet
        {"tun0", 65534, false, true},
        {"sit0", 776, false, false},
    };
    std::vector<AdapterEntry> seen;
    const AdapterTableAnswer answer = adapter_table_of(links, [&](const AdapterEntry& entry) {
        seen.push_back(entry);
        return true;
    });
    EXPECT_EQ(answer.status, AdapterTableStatus::Ok);
    const std::vector<AdapterEntry> expected = {
        {kIfTypeSoftwareLoopback, false, true}, {kIfTypeEthernet, true, true},
        {kIfTypeIeee80211, false, true},        {kIfTypeEthernet, false, false},
        {kIfTypeEthernet, true, false},         {kIfTypeTunnel, false, true},
        {kIfTypeTunnel, false, false}};
    EXPECT_EQ(seen, expected);

    const std::string fragment = network_fragment(
        [&](uint32_t, const AdapterVisitor& visit) { return adapter_table_of(links, visit); });
    EXPECT_EQ(fragment,
              "{\"network\":{\"connected\":true,\"adapter_count\":4,\"active_adapters\":1,"
              "\"internet_tested\":false}}");
}

TEST(AdapterTable, NoLinkIsNoData) {
    const AdapterVisitor ignore = [](const AdapterEntry&) { return true; };
    EXPECT_EQ(adapter_table_of({}, ignore).status, AdapterTableStatus::NoData);
}

// Whatever namespace the test runs in, the table is that namespace's: at least its loopback.
TEST(AdapterTable, TheLiveTableHoldsTheLoopback) {
    int loopbacks = 0;
    const AdapterTableAnswer answer = read_adapter_table(0, [&](const AdapterEntry& entry) {
        loopbacks += entry.if_type == kIfTypeSoftwareLoopback;
        return true;
    });
    EXPECT_EQ(answer.status, AdapterTableStatus::Ok);
    EXPECT_EQ(loopbacks, 1);
}

TEST(HardwareType, LoopbackAndTunnelsMapToTheLeftOutTypes) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {772, kIfTypeSoftwareLoopback}, {768, kIfTypeTunnel},    {769, kIfTypeTunnel},
        {776, kIfTypeTunnel},           {778, kIfTypeTunnel},    {65534, kIfTypeTunnel},
        {1, kIfTypeEthernet},           {801, kIfTypeIeee80211}, {512, kIfTypeOther},
    };
    for (const auto& [hardware, expected] : cases)
        EXPECT_EQ(if_type_of_hardware_type(hardware), expected);
}

class ProcTree : public FixtureTree {
  protected:
    ProcessWalkEnd walk(std::vector<std::pair<std::string, std::optional<uint64_t>>>& seen,
                        size_t stop_after = 1000, bool list_hidden = false) {
        return walk_process_snapshot_at(root(), 4096, list_hidden, [&](const ProcessEntry& entry) {
            seen.emplace_back(to_utf8(entry.name), entry.working_set_bytes);
            return seen.size() < stop_after;
        });
    }
};

TEST_F(ProcTree, NamesAndWorkingSetsInProcessIdOrder) {
    write("proc/100/comm", "sleep\n");
    write("proc/100/statm", "300 25 20 1 0 40 0\n");
    write("proc/1/cmdline", std::string("/sbin/init\0splash\0", 18));
    write("proc/1/comm", "systemd\n");
    write("proc/1/statm", "2500 1200 300 10 0 400 0\n");
    write("proc/2/comm", "kthreadd\n");
    write("proc/2/statm", "0 0 0 0 0 0 0\n");
    write("proc/10/comm", "no-statm\n");
    make_directory("proc/11");  // ended after the listing
    link("proc/self", "1");
    write("proc/version", "Linux\n");

    using Seen = std::vector<std::pair<std::string, std::optional<uint64_t>>>;
    Seen seen;
    EXPECT_EQ(walk(seen), ProcessWalkEnd::EndOfSnapshot);
    EXPECT_EQ(seen, (Seen{{"systemd", 1200u * 4096},
                          {"kthreadd", 0u},
                          {"no-statm", std::nullopt},
                          {"", std::nullopt},
                          {"sleep", 25u * 4096}}));

    seen.clear();
    EXPECT_EQ(walk(seen, 4), ProcessWalkEnd::EntriesLeft);
    seen.clear();
    EXPECT_EQ(walk(seen, 5), ProcessWalkEnd::EndOfSnapshot);
    // A listing that the mount leaves short is read whole and never complete.
    seen.clear();
    EXPECT_EQ(walk(seen, 1000, true), ProcessWalkEnd::Failed);
    EXPECT_EQ(seen.size(), 5u);
    const std::string fragment = processes_fragment([&](const ProcessVisitor& visit) {
        return walk_process_snapshot_at(root(), 4096, true, visit);
    });
    EXPECT_NE(fragment.find("\"count\":5,\"measured\":3,\"complete\":false,"), std::string::npos)
        << fragment;
}

TEST(ProcMount, HiddenProcessesMakeTheListingIncompleteForWhomTheyAreHidden) {
    const std::string host = "26 32 0:24 / /proc rw,relatime - proc proc rw\n";
    const auto proc_mount = [&](const std::string& options) {
        return host + "98 65 0:45 / /proc rw,nosuid,nodev,noexec,relatime - proc proc " + options +
               "\n";
    };
    const ProcessViewer user{false, {65534}};
    const ProcessViewer in_group{false, {65534, 27}};
    const ProcessViewer root{true, {0}};
    struct Row {
        std::string mountinfo;
        ProcessViewer viewer;
        bool hidden;
    };
    const Row rows[] = {
        {host, user, false},
        {proc_mount("rw,hidepid=invisible"), user, true},
        {proc_mount("rw,hidepid=2"), user, true},
        {proc_mount("rw,hidepid=ptraceable"), user, true},
        {proc_mount("rw,hidepid=4"), user, true},
        // Listed but unreadable: counted, not measured, still the whole list.
        {proc_mount("rw,hidepid=noaccess"), user, false},
        {proc_mount("rw,hidepid=1"), user, false},
        {proc_mount("rw,hidepid=0"), user, false},
        {proc_mount("rw,hidepid=invisible"), root, false},
        {proc_mount("rw,gid=27,hidepid=invisible"), in_group, false},
        {proc_mount("rw,gid=27,hidepid=invisible"), user, true},
        // Only the mount on top counts: here the hiding one is covered by a plain one.
        {proc_mount("rw,hidepid=invisible") + "99 65 0:46 / /proc rw - proc proc rw\n", user,
         false},
        {host + "40 26 0:50 / /proc/sys rw - proc proc rw,hidepid=invisible\n", user, false},
        {"", user, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(process_list_hidden(row.mountinfo, "/proc", row.viewer), row.hidden)
            << row.mountinfo << " privileged " << row.viewer.privileged;
    }
}

TEST(ProcessName, TheShortNameCompletedByTheFirstArgumentWhereTheKernelCutIt) {
    using namespace std::string_literals;
    struct Row {
        std::string command_line;
        std::string comm;
        std::string name;
    };
    const Row rows[] = {
        // Started through a link: the name the user typed, not the program file's.
        {"/usr/bin/python3\0-c\0pass\0"s, "python3\n", "python3"},
        // The kernel's cut at 15 bytes is undone by the argument.
        {"/usr/local/bin/vatreluxino-cases\0serve\0"s, "vatreluxino-cas\n", "vatreluxino-cases"},
        {"/tmp/abcdefghijklmn日本\0"s, "abcdefghijklmn\xe6\n", "abcdefghijklmn日本"},
        {"python3\0"s, "python3\n", "python3"},
        // No command line (kernel threads, zombies) or an unreadable one: the short name, without
        // the part of a character that the cut left.
        {"", "kthreadd\n", "kthreadd"},
        {"", "abcdefghijklmn\xe6\n", "abcdefghijklmn"},
        {"", "abcdefghijkl\xf0\x9f\x98\n", "abcdefghijkl"},
        {"", "abcdefghijklm\xc3\xa9\n", "abcdefghijklm\xc3\xa9"},
        {"/lib/systemd/systemd-journald\0"s, "systemd-journal\n", "systemd-journald"},
        // A title the process wrote over its arguments, or a name it gave itself: a short name
        // under 15 bytes was never cut.
        {"postgres: autovacuum launcher \0\0\0"s, "postgres\n", "postgres"},
        {"/usr/bin/python3.11\0"s, "python3\n", "python3"},
        {"sshd: root@pts/0\0"s, "sshd\n", "sshd"},
        {"nginx: master process /usr/sbin/nginx"s, "nginx\n", "nginx"},
        {"/bin/bash\0/opt/run.sh\0"s, "worker-pool\n", "worker-pool"},
        {"/usr/bin/\0"s, "tool\n", "tool"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(process_name_of(row.command_line, row.comm), row.name) << row.command_line;
    }
}

// A real process started from a copy of a program that is then removed.
TEST(ProcessesLive, ADeletedProgramKeepsItsName) {
    TestDirectory directory("vatreluxino-deleted");
    const std::string copy =
        directory.path().string() + "/vatreluxino-gone-" + std::to_string(::getpid());
    std::filesystem::copy_file("/bin/sleep", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(copy.c_str(), copy.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until the child runs the copy, then remove the file.
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    for (int i = 0; i < 2000 && read_link(exe) != copy; ++i) ::usleep(5000);
    ASSERT_EQ(read_link(exe), copy);
    std::filesystem::remove(copy);
    ASSERT_EQ(read_link(exe), copy + " (deleted)");

    // Also longer than the kernel's short name.
    const std::string name = copy.substr(copy.rfind('/') + 1);
    ASSERT_GT(name.size(), 15u);
    int named = 0;
    int with_suffix = 0;
    walk_process_snapshot([&](const ProcessEntry& entry) {
        const std::string seen = to_utf8(entry.name);
        named += seen == name;
        with_suffix += seen == name + " (deleted)";
        return true;
    });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(named, 1);
    EXPECT_EQ(with_suffix, 0);
}

// The name a program is started by, when its file is named otherwise (as a link to an
// interpreter is): the program file is not read, so root and any other account see the same.
TEST(ProcessesLive, AProgramStartedThroughALinkIsNamedAfterTheLink) {
    TestDirectory directory("vatreluxino-link");
    const std::string link = directory.path().string() + "/vatreluxino-linked-sleeper";
    std::filesystem::create_symlink("/bin/sleep", link);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(link.c_str(), link.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string comm = "/proc/" + std::to_string(child) + "/comm";
    for (int i = 0; i < 2000 && read_text_file(comm) != "vatreluxino-lin\n"; ++i) ::usleep(5000);
    int named = 0;
    walk_process_snapshot([&](const ProcessEntry& entry) {
        named += to_utf8(entry.name) == "vatreluxino-linked-sleeper";
        return true;
    });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(named, 1);
}

TEST_F(ProcTree, NoProcMeansNoSnapshot) {
    std::vector<std::pair<std::string, std::optional<uint64_t>>> seen;
    EXPECT_EQ(walk(seen), ProcessWalkEnd::SnapshotFailed);
}

TEST(Statm, ReadsResidentPages) {
    EXPECT_EQ(statm_resident_pages("2500 1200 300 10 0 400 0\n"), 1200u);
    EXPECT_EQ(statm_resident_pages("5 7\n"), 7u);
    EXPECT_EQ(statm_resident_pages("5 7"), 7u);
    EXPECT_EQ(statm_resident_pages("5"), std::nullopt);
    EXPECT_EQ(statm_resident_pages("5 x 1"), std::nullopt);
    EXPECT_EQ(statm_resident_pages(""), std::nullopt);
}

TEST(ProcessesLive, CountsThisProcess) {
    const std::string fragment = collect_processes();
    EXPECT_EQ(fragment.rfind("{\"processes\":{\"count\":", 0), 0u) << fragment;
    EXPECT_EQ(fragment.find("\"count\":0,"), std::string::npos) << fragment;
    EXPECT_EQ(fragment.substr(fragment.size() - 3), "]}}");
}

}  // namespace
