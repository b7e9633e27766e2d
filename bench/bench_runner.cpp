// Measuring helper of `make bench` (Linux). Two commands, each printing key=value lines:
//
//   bench_runner launcher COUNT WORKER SCAN_DIRECTORY
//       COUNT calls of run_module on WORKER (the test worker, told to exit at once), each timed
//       in microseconds, taken in turns with as many bare fork + execv + wait of the same
//       command line for comparison.
//
//   bench_runner run [--trace] [--data-limit] [--directory DIR] -- PROGRAM ARGUMENTS...
//       Runs PROGRAM once with standard streams on /dev/null and prints its wall time and exit
//       code. --data-limit applies the workers' 32 MiB RLIMIT_DATA. --trace also prints the
//       child's true peak resident memory: the child is traced (PTRACE_O_TRACEEXIT) and stops
//       on its way out while its memory is still mapped; VmHWM of /proc/<pid>/status is read
//       at that stop, with RssAnon, the private part resident then. VmHWM belongs to the image
//       started by execv, so unlike ru_maxrss of wait4 it does not include the pages the child
//       shared with this process before execv. Only the child itself is traced, not the
//       processes it starts.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "workers/launcher.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t microseconds_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

struct Options {
    bool trace = false;
    bool data_limit = false;
    std::string directory;
    std::vector<std::string> command;
};

struct Outcome {
    bool started = false;
    int exit_code = -1;
    int64_t wall_us = 0;
    uint64_t peak_bytes = 0;     // 0: not traced or not read
    uint64_t private_bytes = 0;  // anonymous resident memory at the exit stop
};

// A "Name:   N kB" line of /proc/<pid>/status, in bytes; 0 when absent.
uint64_t status_bytes(pid_t pid, const char* name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(name) + ":";
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
        }
    }
    return 0;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

[[noreturn]] void exec_child(const Options& options, char** argv) {
    if (options.data_limit) {
        const struct rlimit limit = {kWorkerMemoryLimitBytes, kWorkerMemoryLimitBytes};
        if (::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(126);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(126);
    for (int stream = 0; stream < 3; ++stream) ::dup2(null_fd, stream);
    if (null_fd > 2) ::close(null_fd);
    if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) ::_exit(126);
    if (options.trace && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execv(argv[0], argv);
    ::_exit(127);
}

Outcome run_once(const Options& options) {
    std::vector<std::string> texts = options.command;
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    Outcome outcome;
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return outcome;
    if (pid == 0) exec_child(options, argv.data());
    outcome.started = true;

    bool options_set = false;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            outcome.wall_us = microseconds_since(start);
            outcome.exit_code = exit_code_of(status);
            break;
        }
        if (!WIFSTOPPED(status)) continue;
        int signal = WSTOPSIG(status);
        if (!options_set && signal == SIGTRAP) {
            // The stop after execv: from here on, stop once more on the way out.
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                     reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
            options_set = true;
            signal = 0;
        } else if (signal == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
            outcome.peak_bytes = status_bytes(pid, "VmHWM");
            outcome.private_bytes = status_bytes(pid, "RssAnon");
            signal = 0;
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
    }
    return outcome;
}

int run_command(int argc, char** argv) {
    Options options;
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--trace") == 0) {
            options.trace = true;
        } else if (std::strcmp(argv[i], "--data-limit") == 0) {
            options.data_limit = true;
        } else if (std::strcmp(argv[i], "--directory") == 0 && i + 1 < argc) {
            options.directory = argv[++i];
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    for (++i; i < argc; ++i) options.command.push_back(argv[i]);
    if (options.command.empty()) {
        std::fprintf(stderr, "no command after --\n");
        return 2;
    }
    const Outcome outcome = run_once(options);
    if (!outcome.started) {
        std::fprintf(stderr, "fork failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("exit_code=%d\nwall_us=%lld\n", outcome.exit_code,
                static_cast<long long>(outcome.wall_us));
    if (options.trace) {
        std::printf("peak_bytes=%llu\nprivate_bytes=%llu\n",
                    static_cast<unsigned long long>(outcome.peak_bytes),
                    static_cast<unsigned long long>(outcome.private_bytes));
    }
    return 0;
}

int launcher_command(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_runner launcher COUNT WORKER SCAN_DIRECTORY\n");
        return 2;
    }
    const int count = std::atoi(argv[2]);
    const std::string worker = argv[3];
    const std::string directory = argv[4];
    const WideString module_id = u"10-system-id";
    ::setenv("VATRELUXINO_TEST_WORKER", "no-file", 1);

    Options bare;
    bare.directory = directory;
    bare.command = {worker, "--collect", to_utf8(module_id), "--out", directory + "/bare.json"};
    // Taken in turns, so that both see the same load on a shared machine.
    std::ostringstream launched;
    std::ostringstream spawned;
    for (int run = 0; run < count; ++run) {
        const Clock::time_point start = Clock::now();
        const ModuleRun result =
            run_module(from_utf8(worker), from_utf8(directory), module_id, 2000);
        const int64_t elapsed = microseconds_since(start);
        // The test worker's "no-file" ends at once with code 0 and writes nothing.
        if (result.status != "ERROR" || result.error_code != 0) {
            std::fprintf(stderr, "unexpected outcome %s/%u\n", result.status.c_str(),
                         result.error_code);
            return 1;
        }
        launched << (run ? "," : "") << elapsed;

        const Outcome outcome = run_once(bare);
        if (outcome.exit_code != 0) {
            std::fprintf(stderr, "bare start failed with %d\n", outcome.exit_code);
            return 1;
        }
        spawned << (run ? "," : "") << outcome.wall_us;
    }
    std::printf("run_module_us=%s\nbare_start_us=%s\n", launched.str().c_str(),
                spawned.str().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "launcher") == 0) return launcher_command(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return run_command(argc, argv);
    std::fprintf(stderr,
                 "usage: bench_runner launcher COUNT WORKER SCAN_DIRECTORY\n"
                 "       bench_runner run [--trace] [--data-limit] [--directory DIR] -- PROGRAM "
                 "ARGUMENTS...\n");
    return 2;
}
