// POSIX back end: the process snapshot is one listing of the numeric entries of /proc. The
// reader takes a root directory ("" on a live system) so that tests can point it at a fixture
// tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/processes.h"

// The resident pages (second field) of /proc/<pid>/statm text.
std::optional<uint64_t> statm_resident_pages(std::string_view statm);

// A process's name, the same whoever asks: the base name of the first argument of its
// command line (/proc/<pid>/cmdline) when that begins with its short name (comm, cut by the
// kernel at 15 bytes), else the short name without a UTF-8 sequence the cut left partial. The
// program file (exe) is not used: only the process's owner and root may read it.
std::string process_name_of(std::string_view command_line, std::string_view comm);

// Entries in ascending process id order. Name: process_name_of; working set: resident pages times page_size. A process whose files vanished or cannot be read is
// still handed over, without a working set.
ProcessWalkEnd walk_process_snapshot_at(const std::string& root, uint64_t page_size,
                                        const ProcessVisitor& visit);
