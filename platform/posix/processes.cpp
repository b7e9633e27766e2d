// POSIX back end: processes from /proc.
#include "platform/processes.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/posix/block_devices.h"
#include "platform/posix/process_walk.h"
#include "platform/posix/text_files.h"

namespace {

// The first argument of a command line is at most a path; a longer one is cut here, which only
// keeps its base name from being used.
constexpr size_t kMaxCommandLineBytes = 4096;
// The kernel keeps at most this many bytes of a process's name (TASK_COMM_LEN less its zero).
constexpr size_t kShortNameBytes = 15;
// mountinfo of a system with many mounts (containers) exceeds the default read size.
constexpr size_t kMaxMountinfoBytes = 1048576;
// The bit of CAP_SYS_PTRACE in the capability sets of /proc/self/status.
constexpr uint64_t kCapSysPtrace = 1ull << 19;

// The length of the text without a UTF-8 sequence cut short at its end.
size_t without_partial_utf8(std::string_view text) {
    for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needed > back ? text.size() - back : text.size();
    }
    return text.size();
}

// The value of one option ("name=value") of a comma-separated option list.
std::optional<std::string_view> option_value(std::string_view options, std::string_view name) {
    while (!options.empty()) {
        const size_t comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        if (option.size() > name.size() && option.substr(0, name.size()) == name &&
            option[name.size()] == '=') {
            return option.substr(name.size() + 1);
        }
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

std::optional<uint64_t> parse_hex(std::string_view text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value;
}

ProcessViewer this_process_viewer() {
    ProcessViewer viewer;
    viewer.privileged = ::geteuid() == 0;
    if (const auto status = read_text_file("/proc/self/status")) {
        for_each_line(*status, [&](std::string_view line) {
            constexpr std::string_view key = "CapEff:";
            if (line.substr(0, key.size()) != key) return;
            line.remove_prefix(key.size());
            while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
                line.remove_prefix(1);
            const auto capabilities = parse_hex(without_trailing_space(line));
            if (capabilities && (*capabilities & kCapSysPtrace) != 0) viewer.privileged = true;
        });
    }
    viewer.groups.push_back(static_cast<uint32_t>(::getegid()));
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = ::getgroups(count, groups.data());
        for (int i = 0; i < got; ++i) viewer.groups.push_back(static_cast<uint32_t>(groups[i]));
    }
    return viewer;
}

}  // namespace

bool process_list_hidden(std::string_view mountinfo, std::string_view mount_point,
                         const ProcessViewer& viewer) {
    const MountEntry* top = nullptr;
    const std::vector<MountEntry> mounts = parse_mountinfo(mountinfo);
    for (const MountEntry& mount : mounts) {
        if (mount.mount_point == mount_point) top = &mount;
    }
    if (top == nullptr || top->type != "proc") return false;
    const auto hidepid = option_value(top->super_options, "hidepid");
    if (!hidepid) return false;
    const bool hides =
        *hidepid == "2" || *hidepid == "invisible" || *hidepid == "4" || *hidepid == "ptraceable";
    if (!hides || viewer.privileged) return false;
    if (const auto gid_text = option_value(top->super_options, "gid")) {
        const auto gid = parse_decimal(*gid_text);
        if (gid &&
            std::find(viewer.groups.begin(), viewer.groups.end(), *gid) != viewer.groups.end()) {
            return false;
        }
    }
    return true;
}

std::string process_name_of(std::string_view command_line, std::string_view comm) {
    comm = without_line_feed(comm);
    std::string_view first = command_line.substr(0, command_line.find('\0'));
    const size_t slash = first.rfind('/');
    if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
    // Only a name the kernel may have cut is completed: a shorter one is whole, and an argument
    // that extends it is a title the process wrote over its arguments ("postgres: walwriter").
    if (comm.size() >= kShortNameBytes && first.substr(0, comm.size()) == comm)
        return std::string(first);
    return std::string(comm.substr(0, without_partial_utf8(comm)));
}

std::optional<uint64_t> statm_resident_pages(std::string_view statm) {
    // size resident shared text lib data dirty
    const size_t first_space = statm.find(' ');
    if (first_space == std::string_view::npos) return std::nullopt;
    statm.remove_prefix(first_space + 1);
    return parse_decimal(statm.substr(0, std::min(statm.find_first_of(" \n"), statm.size())));
}

ProcessWalkEnd walk_process_snapshot_at(const std::string& root, uint64_t page_size,
                                        bool list_hidden, const ProcessVisitor& visit) {
    const std::string proc = root + "/proc/";
    const DirectoryListing listing = list_directory(proc);
    if (listing.error != 0 && listing.names.empty()) return ProcessWalkEnd::SnapshotFailed;
    std::vector<uint64_t> ids;
    for (const std::string& name : listing.names) {
        if (const auto id = parse_decimal(name)) ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
    // A listing cut short by a read error does not reach the end of the snapshot.
    // So does a listing that leaves out the processes the mount hides.
    const ProcessWalkEnd at_end =
        listing.error == 0 && !list_hidden ? ProcessWalkEnd::EndOfSnapshot : ProcessWalkEnd::Failed;

    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string directory = proc + std::to_string(ids[i]);
        ProcessEntry entry;
        const auto comm = read_text_file(directory + "/comm", 256);
        const auto command_line = read_text_file(directory + "/cmdline", kMaxCommandLineBytes);
        entry.name = from_utf8(process_name_of(command_line.value_or(""), comm.value_or("")));
        if (const auto statm = read_text_file(directory + "/statm", 256)) {
            if (const auto pages = statm_resident_pages(*statm))
                entry.working_set_bytes = *pages * page_size;
        }
        if (!visit(entry)) {
            return i + 1 < ids.size() ? ProcessWalkEnd::EntriesLeft : at_end;
        }
    }
    return at_end;
}

ProcessWalkEnd walk_process_snapshot(const ProcessVisitor& visit) {
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const auto mountinfo = read_text_file("/proc/self/mountinfo", kMaxMountinfoBytes);
    const bool hidden =
        mountinfo && process_list_hidden(*mountinfo, "/proc", this_process_viewer());
    return walk_process_snapshot_at("", page_size > 0 ? static_cast<uint64_t>(page_size) : 4096,
                                    hidden, visit);
}
