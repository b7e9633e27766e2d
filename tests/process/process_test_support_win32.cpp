#include <windows.h>

#include "tests/process/process_test_support.h"

void set_worker_behaviour(const std::string& behaviour) {
    ::SetEnvironmentVariableA("VATRELUXINO_TEST_WORKER", behaviour.empty() ? nullptr : behaviour.c_str());
}

bool process_alive(uint64_t pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return alive;
}

namespace {

bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

bool memory_cap_enforced() {
    // Wine accepts the job's memory limit but does not enforce it.
    return !under_wine();
}

bool stack_overflow_reported() { return !under_wine(); }

uint32_t fault_exit_code(uint32_t windows_exception_code) { return windows_exception_code; }

void kill_process(uint64_t pid) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return;
    ::TerminateProcess(process, 9);
    ::CloseHandle(process);
}

uint64_t duplicate_section_handle(uint64_t handle_value) {
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle_value)),
                      ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(copy));
}

bool descriptors_can_be_listed() { return false; }
