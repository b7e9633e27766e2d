#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/process/process_test_support.h"

void set_worker_behaviour(const std::string& behaviour) {
    if (behaviour.empty()) {
        ::unsetenv("VATRELUXINO_TEST_WORKER");
    } else {
        ::setenv("VATRELUXINO_TEST_WORKER", behaviour.c_str(), 1);
    }
}

uint32_t fault_exit_code(uint32_t) { return 128 + SIGSEGV; }

bool stack_overflow_reported() { return true; }

bool process_alive(uint64_t pid) {
    // A zombie has ended; reap it if it is ours.
    ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool memory_cap_enforced() { return true; }

void kill_process(uint64_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

uint64_t duplicate_section_handle(uint64_t handle_value) {
    const std::string path = "/proc/self/fd/" + std::to_string(handle_value);
    return static_cast<uint64_t>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool descriptors_can_be_listed() { return true; }
