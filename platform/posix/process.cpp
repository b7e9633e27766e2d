// POSIX back end: worker processes.
//
// fork + execv of the program's own path with the argument vector as it is (no shell). Between
// fork and execv the child confines itself, so it runs no worker code unconfined: its own
// process group, killed when the parent dies, a 32 MiB data limit (private writable memory,
// like the per-process commit limit), standard streams on /dev/null, every other descriptor
// closed. A failed step reaches the parent as errno through a close-on-exec pipe. A collector
// worker also keeps the write end of a pipe on kPeakReportDescriptor, where it reports its own
// peak memory when it is done: an ended process has no VmHWM left to sample.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <string>

#include "platform/posix/meminfo.h"
#include "platform/posix/path_text.h"
#include "platform/posix/text_files.h"
#include "platform/posix/unique_fd.h"

struct WorkerProcess {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd proc_directory;  // /proc/<pid>, opened while the worker surely exists
    UniqueFd peak_report;     // read end of the worker's peak report pipe (non-blocking)
    std::optional<uint64_t> reported_peak;
    bool reaped = false;
    uint32_t exit_code = 1;
    std::set<pid_t> children_before;  // the parent's children that are not this worker's
};

namespace {

// The descriptor a collector worker reports its peak on: the first after the standard streams.
constexpr int kPeakReportDescriptor = 3;
// "18446744073709551615\n" and a little more: a longer report is not a number of ours.
constexpr size_t kPeakReportMaxBytes = 24;

std::set<pid_t> own_children() {
    std::set<pid_t> children;
    const std::string path = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    const auto text = read_text_file(path);
    if (!text) return children;
    size_t i = 0;
    while (i < text->size()) {
        while (i < text->size() && (*text)[i] == ' ') ++i;
        pid_t pid = 0;
        bool any = false;
        for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i) {
            pid = pid * 10 + ((*text)[i] - '0');
            any = true;
        }
        if (any) children.insert(pid);
        if (!any) ++i;
    }
    return children;
}

void become_subreaper() {
    // Processes that leave the worker's group (setsid, double fork) are reparented to us
    // instead of init, so that the sweep after each run can end them.
    static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)done;
}

uint32_t exit_code_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status) & 0xFF;
    return 128 + static_cast<uint32_t>(info.si_status);
}

void reap(WorkerProcess& process, bool block) {
    if (process.reaped) return;
    siginfo_t info{};
    const int options = WEXITED | (block ? 0 : WNOHANG);
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(process.pid), &info, options);
    } while (result != 0 && errno == EINTR);
    if (result == 0 && info.si_pid == process.pid) {
        process.reaped = true;
        process.exit_code = exit_code_of(info);
    }
}

// Closes every descriptor from 3 up except the listed ones (ascending). Async-signal-safe.
void close_all_but(const int* keep, int count) {
    unsigned int next = 3;
    for (int k = 0; k < count; ++k) {
        if (keep[k] < static_cast<int>(next)) continue;
        if (static_cast<unsigned int>(keep[k]) > next) {
            ::syscall(SYS_close_range, next, static_cast<unsigned int>(keep[k]) - 1, 0);
        }
        next = static_cast<unsigned int>(keep[k]) + 1;
    }
    ::syscall(SYS_close_range, next, ~0u, 0);
}

[[noreturn]] void fail_in_child(int report_fd) {
    const int error = errno;
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void confine_and_exec(pid_t parent, int report_fd, int inherited_fd, int peak_fd,
                                   const char* directory, const char* program, char** argv) {
    if (::setpgid(0, 0) != 0) fail_in_child(report_fd);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report_fd);
    // The death signal is tied to the forking thread; a parent that died before the prctl
    // would not send it.
    if (::getppid() != parent) ::_exit(127);
    const struct rlimit limit = {kWorkerMemoryLimitBytes, kWorkerMemoryLimitBytes};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) fail_in_child(report_fd);

    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) fail_in_child(report_fd);
    for (int stream = 0; stream < 3; ++stream) {
        if (::dup2(null_fd, stream) < 0) fail_in_child(report_fd);
    }
    int keep[2] = {report_fd, inherited_fd};
    int kept = inherited_fd >= 0 ? 2 : 1;
    if (peak_fd >= 0) {
        // Both pipe ends move above the fixed number before the report end takes it.
        const int first_report_fd = report_fd;
        report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, kPeakReportDescriptor + 1);
        if (report_fd < 0) fail_in_child(first_report_fd);
        peak_fd = ::fcntl(peak_fd, F_DUPFD_CLOEXEC, kPeakReportDescriptor + 1);
        if (peak_fd < 0) fail_in_child(report_fd);
        if (::dup2(peak_fd, kPeakReportDescriptor) < 0) fail_in_child(report_fd);
        keep[0] = kPeakReportDescriptor;
        keep[1] = report_fd;
        kept = 2;
    }
    if (kept == 2 && keep[1] < keep[0]) std::swap(keep[0], keep[1]);
    close_all_but(kept == 2 ? keep : &report_fd, kept);
    if (inherited_fd >= 0 && ::fcntl(inherited_fd, F_SETFD, 0) != 0) fail_in_child(report_fd);
    if (directory != nullptr && ::chdir(directory) != 0) fail_in_child(report_fd);
    ::execv(program, argv);
    fail_in_child(report_fd);
}

// The worker's report, once it is in the pipe: one decimal byte count and a line feed.
std::optional<uint64_t> read_peak_report(int fd) {
    char buffer[kPeakReportMaxBytes + 1];
    ssize_t length;
    do {
        length = ::read(fd, buffer, sizeof buffer);
    } while (length < 0 && errno == EINTR);
    if (length <= 0 || static_cast<size_t>(length) > kPeakReportMaxBytes) return std::nullopt;
    std::string_view text(buffer, static_cast<size_t>(length));
    if (text.back() != '\n') return std::nullopt;
    return parse_decimal(text.substr(0, text.size() - 1));
}

}  // namespace

void WorkerProcessRelease::operator()(WorkerProcess* process) const {
    // Closing the job: the group once more, then every process reparented to us since the
    // worker started (those that left the group), killed and reaped.
    ::kill(-process->pid, SIGKILL);
    reap(*process, true);
    for (int round = 0; round < 8; ++round) {
        std::set<pid_t> strays;
        for (pid_t child : own_children()) {
            if (process->children_before.count(child) == 0) strays.insert(child);
        }
        if (strays.empty()) break;
        for (pid_t stray : strays) ::kill(stray, SIGKILL);
        for (pid_t stray : strays) {
            while (::waitpid(stray, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    delete process;
}

WorkerStart start_worker(const WorkerLaunch& launch) {
    WorkerStart start;
    become_subreaper();

    // Everything the child needs is prepared before fork: after it, only async-signal-safe
    // calls.
    const std::string program = path_to_bytes(launch.program);
    std::vector<std::string> texts;
    texts.push_back(program);
    for (const CommandPart& part : launch.arguments) texts.push_back(path_to_bytes(part.text));
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string directory = path_to_bytes(launch.current_directory);
    const int inherited_fd =
        launch.inherited_handle && *launch.inherited_handle <= static_cast<uint64_t>(INT_MAX)
            ? static_cast<int>(*launch.inherited_handle)
            : -1;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        start.error_code = static_cast<uint32_t>(errno);
        return start;
    }
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    // A submit worker's one inherited descriptor stays the only one it has.
    UniqueFd peak_read;
    UniqueFd peak_write;
    if (launch.peak_report && inherited_fd < 0) {
        int peak[2];
        if (::pipe2(peak, O_CLOEXEC) != 0) {
            start.error_code = static_cast<uint32_t>(errno);
            return start;
        }
        peak_read.reset(peak[0]);
        peak_write.reset(peak[1]);
        if (::fcntl(peak_read.get(), F_SETFL, O_NONBLOCK) != 0) {
            start.error_code = static_cast<uint32_t>(errno);
            return start;
        }
    }

    auto process = std::make_unique<WorkerProcess>();
    process->children_before = own_children();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        start.error_code = static_cast<uint32_t>(errno);
        return start;
    }
    if (pid == 0) {
        confine_and_exec(parent, report_write.get(), inherited_fd, peak_write.get(),
                         directory.empty() ? nullptr : directory.c_str(), program.c_str(),
                         argv.data());
    }
    process->pid = pid;
    process->peak_report = std::move(peak_read);
    WorkerProcessHandle handle(process.release());
    report_write.reset();
    peak_write.reset();

    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        start.error_code = child_error != 0 ? static_cast<uint32_t>(child_error) : 1;
        return start;  // the handle's release reaps the child
    }

    handle->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!handle->pidfd.valid()) {
        start.error_code = static_cast<uint32_t>(errno);
        return start;
    }
    handle->proc_directory.reset(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    start.process = std::move(handle);
    return start;
}

WaitOutcome wait_for_worker(WorkerProcess& process, uint32_t slice_ms, uint32_t& error_code) {
    if (process.reaped) return WaitOutcome::Ended;
    struct pollfd watch = {process.pidfd.get(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<uint32_t>(slice_ms, INT_MAX)));
    if (ready > 0) return WaitOutcome::Ended;
    if (ready == 0 || errno == EINTR) return WaitOutcome::SliceElapsed;
    error_code = static_cast<uint32_t>(errno);
    return WaitOutcome::Failed;
}

std::optional<uint64_t> sample_worker_peak(WorkerProcess& process) {
    if (process.peak_report.valid() && !process.reported_peak) {
        process.reported_peak = read_peak_report(process.peak_report.get());
        if (process.reported_peak) process.peak_report.reset();
    }
    std::optional<uint64_t> sampled;
    if (process.proc_directory.valid() && !process.reaped) {
        UniqueFd status(::openat(process.proc_directory.get(), "status", O_RDONLY | O_CLOEXEC));
        char buffer[4096];
        const ssize_t length = status.valid() ? ::read(status.get(), buffer, sizeof buffer) : -1;
        // A process that has exited but is not yet reaped has no VmHWM line any more: what it
        // reached is in its own report.
        if (length > 0) {
            const auto kib =
                meminfo_kib(std::string_view(buffer, static_cast<size_t>(length)), "VmHWM");
            if (kib) sampled = *kib * 1024;
        }
    }
    if (!sampled) return process.reported_peak;
    if (!process.reported_peak) return sampled;
    return std::max(*sampled, *process.reported_peak);
}

void report_own_peak() {
    // Only a pipe the launcher left here is written to: the program started by other means
    // may hold anything, or nothing, on this number.
    struct stat target {};
    if (::fstat(kPeakReportDescriptor, &target) != 0 || !S_ISFIFO(target.st_mode)) return;
    const auto status = read_text_file("/proc/self/status");
    if (!status) return;
    const auto kib = meminfo_kib(*status, "VmHWM");
    if (!kib) return;
    const std::string text = std::to_string(*kib * 1024) + "\n";
    ssize_t written;
    do {
        written = ::write(kPeakReportDescriptor, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
}

void terminate_worker(WorkerProcess& process) {
    ::kill(-process.pid, SIGKILL);
    if (process.reaped) return;
    struct pollfd watch = {process.pidfd.get(), POLLIN, 0};
    while (::poll(&watch, 1, 100) < 0 && errno == EINTR) {
    }
}

uint32_t worker_exit_code(WorkerProcess& process) {
    reap(process, false);
    return process.reaped ? process.exit_code : kWorkerStillActive;
}

std::optional<WideString> own_program_path() {
    std::string buffer(32768, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(length));
    return path_from_bytes(buffer);
}

uint64_t own_peak_working_set_bytes() {
    // VmHWM belongs to this program's own memory image. ru_maxrss also keeps the high-water
    // mark of the image replaced by execve, so it would report the size of whatever process
    // started us (measured: 22 MB for a 4 MB scan started from a Python script).
    if (const auto status = read_text_file("/proc/self/status")) {
        if (const auto kib = meminfo_kib(*status, "VmHWM")) return *kib * 1024;
    }
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

bool is_elevated() { return ::geteuid() == 0; }

void end_process_now(uint32_t exit_code) { ::_exit(static_cast<int>(exit_code <= 255 ? exit_code : 255)); }
