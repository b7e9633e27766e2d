#include <windows.h>

#include <cstdlib>
#include <string>

#include "tests/workers/test_worker.h"

std::string test_worker_behaviour() {
    const char* value = std::getenv("VATRELUXINO_TEST_WORKER");
    return value != nullptr ? value : "";
}

void set_behaviour(const std::string& behaviour) {
    ::SetEnvironmentVariableA("VATRELUXINO_TEST_WORKER", behaviour.c_str());
}

void sleep_for_seconds(unsigned seconds) { ::Sleep(seconds * 1000); }

uint64_t start_sleeping_grandchild(bool /*leave_group*/) {
    // The grandchild inherits the job; breaking away from it is not allowed.
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(path) + L"\" --collect 13-devices --out x";
    ::SetEnvironmentVariableW(L"VATRELUXINO_TEST_WORKER", L"sleep");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &startup, &created)) {
        return 0;
    }
    ::CloseHandle(created.hThread);
    ::CloseHandle(created.hProcess);
    return created.dwProcessId;
}

uint64_t own_process_id() { return ::GetCurrentProcessId(); }

void crash_now() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    std::abort();
}

bool report_descriptors(const std::string&, const WideString&) { return false; }

void record_directory_mode(const std::string&) {}

int wmain(int argc, wchar_t** argv) {
    std::vector<WideString> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]), std::wcslen(argv[i]));
    }
    return static_cast<int>(test_worker_main(arguments));
}
