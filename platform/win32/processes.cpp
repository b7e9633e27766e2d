// Windows back end: the process snapshot and the working set of each process.
#include "platform/processes.h"

#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include "platform/win32/unique_handle.h"

namespace {

// The least access the memory counters need. GetProcessMemoryInfo's page asks for query (or
// limited query) access, and older versions of it for VM read as well; limited query alone
// works on Windows 10 and 11 and is all that is asked. It is granted where more is not: for
// protected processes, and for the user's own processes of a higher integrity level (elevated
// ones, seen from a run without elevation), which refuse having their memory read. It gains
// nothing where a process's security grants this user no access at all (other users'
// processes, services, without elevation): their working set stays null. It never asks to read
// another process's memory.
constexpr DWORD kProcessAccess = PROCESS_QUERY_LIMITED_INFORMATION;
static_assert(kProcessAccess == 0x1000, "query limited information, nothing else");

std::optional<uint64_t> working_set_of(DWORD process_id) {
    const UniqueHandle process(::OpenProcess(kProcessAccess, FALSE, process_id));
    if (!process.valid()) return std::nullopt;
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::K32GetProcessMemoryInfo(process.get(), &counters, sizeof counters)) return std::nullopt;
    return counters.WorkingSetSize;
}

WideString name_of(const PROCESSENTRY32W& entry) {
    WideString name;
    for (const wchar_t* unit = entry.szExeFile;
         unit != entry.szExeFile + MAX_PATH && *unit != L'\0'; ++unit) {
        name.push_back(static_cast<char16_t>(*unit));
    }
    return name;
}

}  // namespace

ProcessWalkEnd walk_process_snapshot(const ProcessVisitor& visit) {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return ProcessWalkEnd::SnapshotFailed;

    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool fetched = ::Process32FirstW(snapshot.get(), &entry) != FALSE;
    while (fetched) {
        const bool go_on = visit(ProcessEntry{name_of(entry), working_set_of(entry.th32ProcessID)});
        fetched = ::Process32NextW(snapshot.get(), &entry) != FALSE;
        if (!go_on) break;
    }
    if (fetched) return ProcessWalkEnd::EntriesLeft;
    return ::GetLastError() == ERROR_NO_MORE_FILES ? ProcessWalkEnd::EndOfSnapshot
                                                   : ProcessWalkEnd::Failed;
}
