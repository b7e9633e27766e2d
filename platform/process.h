// Worker processes and the parent's own process facts.
//
// A worker is a new process of this program, confined before it runs any of its own code:
// a per-process memory cap of 32 MiB, no console, no inherited handle or descriptor but the
// one named in the launch, and ended together with everything it started when the parent
// lets go of it (or dies).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "json/json_text.h"

// Memory cap of every worker process.
inline constexpr uint64_t kWorkerMemoryLimitBytes = 32ull * 1024 * 1024;
// Exit code of a worker ended at its time limit (ERROR_TIMEOUT).
inline constexpr uint32_t kWorkerTimeoutExitCode = 1460;
// Exit code reported for a worker that still runs (STILL_ACTIVE).
inline constexpr uint32_t kWorkerStillActive = 259;
// Exit code of a worker whose allocation its memory cap refused (ERROR_NOT_ENOUGH_MEMORY),
// the same on every system.
inline constexpr uint32_t kWorkerOutOfMemoryExitCode = 8;

// One token of a worker's command line after the program. On Windows the command line is
// the quoted program followed by the tokens, each quoted when `quoted` is set, joined by
// single blanks; elsewhere the tokens are the argument vector as they are.
struct CommandPart {
    WideString text;
    bool quoted = false;
};

struct WorkerLaunch {
    WideString program;  // full path of this program's executable
    std::vector<CommandPart> arguments;
    WideString current_directory;  // empty: the parent's
    // The one handle (descriptor) the worker inherits, if any.
    std::optional<uint64_t> inherited_handle;
    // A collector worker reports its own peak memory when it is done (report_own_peak): a
    // worker that ends between two samples is still measured. Where the job measures a
    // process to its end (Windows) nothing more is set up.
    bool peak_report = false;
};

// The back end's state of one started worker; released through the deleter, which ends
// every process of the worker's job (group) and releases every handle.
struct WorkerProcess;
struct WorkerProcessRelease {
    void operator()(WorkerProcess* process) const;
};
using WorkerProcessHandle = std::unique_ptr<WorkerProcess, WorkerProcessRelease>;

struct WorkerStart {
    WorkerProcessHandle process;  // empty when the worker could not be started
    uint32_t error_code = 0;      // the OS error number of the step that failed
};

// Creates the worker confined and lets it run.
WorkerStart start_worker(const WorkerLaunch& launch);

enum class WaitOutcome { Ended, SliceElapsed, Failed };

// Waits at most slice_ms for the worker to end. Failed leaves the OS error in error_code.
WaitOutcome wait_for_worker(WorkerProcess& process, uint32_t slice_ms, uint32_t& error_code);

// The worker's peak memory (working set) so far: the larger of what can be read of the process
// now and what the worker reported of itself (peak_report); nothing when neither can be had,
// such as after the process has ended without a report.
std::optional<uint64_t> sample_worker_peak(WorkerProcess& process);

// Called by a collector worker once its fragment is written: hands its own peak memory to the
// launcher that asked for it (peak_report). Nothing happens when no launcher asked, or where
// the job measures the worker itself (Windows).
void report_own_peak();

// Ends every process of the worker's job (group) with the time-out exit code, then waits at
// most 100 ms for the worker to be gone.
void terminate_worker(WorkerProcess& process);

// The worker's exit code: 1 when it cannot be read, kWorkerStillActive while it runs, and on
// POSIX 128 + the signal number for a worker ended by a signal.
uint32_t worker_exit_code(WorkerProcess& process);

// The full path of this program's executable; nothing when it cannot be had whole.
std::optional<WideString> own_program_path();

// Peak working set of this process in bytes; 0 when it cannot be read.
uint64_t own_peak_working_set_bytes();

// True when the process runs with administrator rights.
bool is_elevated();

// Ends this process at once with the exit code: no clean-up, nothing allocated, no handler or
// library code run.
[[noreturn]] void end_process_now(uint32_t exit_code);
