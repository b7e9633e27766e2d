// Windows back end: worker processes. Each worker gets its own unnamed job object with a
// 32 MiB per-process commit limit, kill-on-close and death on an unhandled exception, and is
// created inside it (platform/win32/job_start.h), so it never exists outside the job.
#include "platform/process.h"

#include <windows.h>
#include <psapi.h>

#include <string>

#include "platform/win32/job_start.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/win32_text.h"

struct WorkerProcess {
    UniqueHandle job;
    UniqueHandle process;
};

namespace {

uint32_t last_error() { return static_cast<uint32_t>(::GetLastError()); }

std::wstring command_line_of(const WorkerLaunch& launch) {
    WideString line = u"\"" + launch.program + u"\"";
    for (const CommandPart& part : launch.arguments) {
        line += u" ";
        line += part.quoted ? u"\"" + part.text + u"\"" : part.text;
    }
    return api_text(line);
}

std::optional<uint64_t> peak_working_set(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;  // 72 bytes
    if (!::K32GetProcessMemoryInfo(process, &counters, sizeof counters)) return std::nullopt;
    return counters.PeakWorkingSetSize;
}

}  // namespace

void WorkerProcessRelease::operator()(WorkerProcess* process) const {
    // The process handle first, then the job: closing the job ends every process still in it.
    process->process.reset();
    process->job.reset();
    delete process;
}

WorkerStart start_worker(const WorkerLaunch& launch) {
    WorkerStart start;
    auto worker = std::make_unique<WorkerProcess>();
    worker->job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!worker->job.valid()) {
        start.error_code = last_error();
        return start;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A fault the worker does not handle itself (a stack that cannot grow under the cap, a
    // refused allocation inside a system DLL) ends it at once with the exception code as its
    // exit code, instead of holding it in Windows Error Reporting until its time limit.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY |
                                              JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                              JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    limits.ProcessMemoryLimit = kWorkerMemoryLimitBytes;
    if (!::SetInformationJobObject(worker->job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        start.error_code = last_error();
        return start;
    }

    const HANDLE inherited =
        launch.inherited_handle
            ? reinterpret_cast<HANDLE>(static_cast<uintptr_t>(*launch.inherited_handle))
            : nullptr;
    ProcessInJob started =
        start_process_in_job(worker->job.get(), api_text(launch.program), command_line_of(launch),
                             api_text(launch.current_directory), inherited);
    if (!started.process.valid()) {
        start.error_code = started.error;
        return start;
    }
    worker->process = std::move(started.process);
    start.process.reset(worker.release());
    return start;
}

WaitOutcome wait_for_worker(WorkerProcess& process, uint32_t slice_ms, uint32_t& error_code) {
    const DWORD result = ::WaitForSingleObject(process.process.get(), slice_ms);
    if (result == WAIT_OBJECT_0) return WaitOutcome::Ended;
    if (result == WAIT_FAILED) {
        error_code = last_error();
        return WaitOutcome::Failed;
    }
    return WaitOutcome::SliceElapsed;
}

std::optional<uint64_t> sample_worker_peak(WorkerProcess& process) {
    return peak_working_set(process.process.get());
}

// The process handle reads the peak even after the worker has ended.
void report_own_peak() {}

void terminate_worker(WorkerProcess& process) {
    ::TerminateJobObject(process.job.get(), kWorkerTimeoutExitCode);
    ::WaitForSingleObject(process.process.get(), 100);
}

uint32_t worker_exit_code(WorkerProcess& process) {
    DWORD code = 1;
    ::GetExitCodeProcess(process.process.get(), &code);
    return code;
}

std::optional<WideString> own_program_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), 32768);
    if (length == 0 || length >= 32768) return std::nullopt;
    return WideString(reinterpret_cast<const char16_t*>(buffer.data()), length);
}

uint64_t own_peak_working_set_bytes() {
    return peak_working_set(::GetCurrentProcess()).value_or(0);
}

bool is_elevated() {
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!::AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                    DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
        return false;
    }
    BOOL member = FALSE;
    ::CheckTokenMembership(nullptr, administrators, &member);
    ::FreeSid(administrators);
    return member != FALSE;
}

void end_process_now(uint32_t exit_code) {
    ::TerminateProcess(::GetCurrentProcess(), exit_code);
    ::ExitProcess(exit_code);  // not reached
}
