// POSIX back end: the process snapshot is one listing of the numeric entries of /proc. The
// reader takes a root directory ("" on a live system) so that tests can point it at a fixture
// tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"

// The resident pages (second field) of /proc/<pid>/statm text.
std::optional<uint64_t> statm_resident_pages(std::string_view statm);

// A process's name, the same whoever asks: its short name (comm, which the kernel cuts at 15
// bytes), completed from its command line (/proc/<pid>/cmdline) where the cut may have
// happened: when the short name has the full 15 bytes and the base name of the first argument
// begins with it, that base name; else the short name without a UTF-8 sequence the cut left
// partial. The program file (exe) is not used: only the process's owner and root may read it.
std::string process_name_of(std::string_view command_line, std::string_view comm);

// Who reads /proc: with effective user 0 or CAP_SYS_PTRACE (privileged), and in which groups
// (the effective group and the supplementary ones).
struct ProcessViewer {
    bool privileged = false;
    std::vector<uint32_t> groups;
};

// True when the /proc mounted last at mount_point in the mountinfo text hides other users'
// processes from the viewer: hidepid 2 (invisible) or 4 (ptraceable), unless the viewer is
// privileged or in the mount's gid= group. hidepid 1 (noaccess) lists every process, with
// other users' entries unreadable: not hidden.
bool process_list_hidden(std::string_view mountinfo, std::string_view mount_point,
                         const ProcessViewer& viewer);

// Entries in ascending process id order. Name: process_name_of; working set: resident pages
// times page_size. A process whose files vanished or cannot be read is still handed over,
// without a working set. When the listing is known to leave processes out (list_hidden), the
// walk never reaches the end of the snapshot: it ends Failed (or EntriesLeft).
ProcessWalkEnd walk_process_snapshot_at(const std::string& root, uint64_t page_size,
                                        bool list_hidden, const ProcessVisitor& visit);
