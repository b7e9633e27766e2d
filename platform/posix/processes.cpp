// POSIX back end: processes from /proc.
#include "platform/processes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/posix/process_walk.h"
#include "platform/posix/text_files.h"

namespace {

// The kernel shows the program of a process whose file was unlinked with this appended to
// its path.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string process_name(const std::string& directory) {
    if (auto executable = read_link(directory + "/exe")) {
        // A file really named so still exists under that name; a deleted one does not.
        struct stat info {};
        const size_t size = executable->size();
        if (size > kDeletedSuffix.size() &&
            executable->compare(size - kDeletedSuffix.size(), kDeletedSuffix.size(),
                                kDeletedSuffix) == 0 &&
            ::lstat(executable->c_str(), &info) != 0) {
            executable->resize(size - kDeletedSuffix.size());
        }
        const size_t slash = executable->rfind('/');
        if (slash != std::string::npos && slash + 1 < executable->size()) {
            return executable->substr(slash + 1);
        }
    }
    const auto comm = read_text_file(directory + "/comm", 256);
    return comm ? std::string(without_line_feed(*comm)) : std::string();
}

}  // namespace

std::optional<uint64_t> statm_resident_pages(std::string_view statm) {
    // size resident shared text lib data dirty
    const size_t first_space = statm.find(' ');
    if (first_space == std::string_view::npos) return std::nullopt;
    statm.remove_prefix(first_space + 1);
    return parse_decimal(statm.substr(0, std::min(statm.find_first_of(" \n"), statm.size())));
}

ProcessWalkEnd walk_process_snapshot_at(const std::string& root, uint64_t page_size,
                                        const ProcessVisitor& visit) {
    const std::string proc = root + "/proc/";
    const DirectoryListing listing = list_directory(proc);
    if (listing.error != 0 && listing.names.empty()) return ProcessWalkEnd::SnapshotFailed;
    std::vector<uint64_t> ids;
    for (const std::string& name : listing.names) {
        if (const auto id = parse_decimal(name)) ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
    // A listing cut short by a read error does not reach the end of the snapshot.
    const ProcessWalkEnd at_end =
        listing.error == 0 ? ProcessWalkEnd::EndOfSnapshot : ProcessWalkEnd::Failed;

    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string directory = proc + std::to_string(ids[i]);
        ProcessEntry entry;
        entry.name = from_utf8(process_name(directory));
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
    return walk_process_snapshot_at("", page_size > 0 ? static_cast<uint64_t>(page_size) : 4096,
                                    visit);
}
