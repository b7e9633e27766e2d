#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/workers/test_worker.h"

std::string test_worker_behaviour() {
    const char* value = std::getenv("VATRELUXINO_TEST_WORKER");
    return value != nullptr ? value : "";
}

void set_behaviour(const std::string& behaviour) {
    ::setenv("VATRELUXINO_TEST_WORKER", behaviour.c_str(), 1);
}

void sleep_for_seconds(unsigned seconds) {
    for (unsigned left = seconds; left > 0;) left = ::sleep(left);
}

uint64_t start_sleeping_grandchild(bool leave_group) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (leave_group) ::setsid();
        sleep_for_seconds(60);
        ::_exit(0);
    }
    return pid > 0 ? static_cast<uint64_t>(pid) : 0;
}

uint64_t own_process_id() { return static_cast<uint64_t>(::getpid()); }

void crash_now() {
    ::raise(SIGSEGV);
    ::abort();
}

int main(int argc, char** argv) {
    std::vector<WideString> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(from_utf8(argv[i]));
    const uint32_t result = test_worker_main(arguments);
    return result <= 255 ? static_cast<int>(result) : 255;
}
