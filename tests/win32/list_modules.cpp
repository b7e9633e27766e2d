// Prints the file name of every module mapped in each running process whose executable has the
// name given on the command line, one per line in lower case. Exit code 1 when no such process
// runs. Used to see which DLLs a waiting program holds.
#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>
#include <cwctype>
#include <string>

namespace {

std::wstring lower(const wchar_t* text) {
    std::wstring result(text);
    for (wchar_t& unit : result) unit = static_cast<wchar_t>(std::towlower(unit));
    return result;
}

void print_modules(DWORD process_id) {
    HANDLE snapshot = INVALID_HANDLE_VALUE;
    // A snapshot taken while the process loads a module fails with ERROR_BAD_LENGTH: try again.
    for (int attempt = 0; attempt < 10 && snapshot == INVALID_HANDLE_VALUE; ++attempt) {
        snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, process_id);
        if (snapshot == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_BAD_LENGTH) return;
    }
    if (snapshot == INVALID_HANDLE_VALUE) return;
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    for (BOOL more = ::Module32FirstW(snapshot, &module); more;
         more = ::Module32NextW(snapshot, &module)) {
        std::wprintf(L"%ls\n", lower(module.szModule).c_str());
    }
    ::CloseHandle(snapshot);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    const std::wstring wanted = lower(argv[1]);
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int found = 0;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (lower(entry.szExeFile) != wanted) continue;
        ++found;
        print_modules(entry.th32ProcessID);
    }
    ::CloseHandle(snapshot);
    return found > 0 ? 0 : 1;
}
