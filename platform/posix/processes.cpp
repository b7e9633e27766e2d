// POSIX back end: processes from /proc.
#include "platform/processes.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/posix/process_walk.h"
#include "platform/posix/text_files.h"

namespace {

// The first argument of a command line is at most a path; a longer one is cut here, which only
// keeps its base name from being used.
constexpr size_t kMaxCommandLineBytes = 4096;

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

}  // namespace

std::string process_name_of(std::string_view command_line, std::string_view comm) {
    comm = without_line_feed(comm);
    std::string_view first = command_line.substr(0, command_line.find('\0'));
    const size_t slash = first.rfind('/');
    if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
    if (!first.empty() && first.substr(0, comm.size()) == comm) return std::string(first);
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
    return walk_process_snapshot_at("", page_size > 0 ? static_cast<uint64_t>(page_size) : 4096,
                                    visit);
}
