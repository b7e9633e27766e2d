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

// Entries in ascending process id order. Name: the file name of the exe link when readable
// (without the " (deleted)" the kernel adds for a program file that was removed), else comm;
// working set: resident pages times page_size. A process whose files vanished or cannot be read is
// still handed over, without a working set.
ProcessWalkEnd walk_process_snapshot_at(const std::string& root, uint64_t page_size,
                                        const ProcessVisitor& visit);
