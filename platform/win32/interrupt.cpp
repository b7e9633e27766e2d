// Windows back end: interrupts. The console runs the control handler on a thread of its own.
// The handler records the event, then for a while keeps cutting short the main thread's read
// of standard input (the consent prompt), and only that read: the main thread marks it
// (begin_interruptible_read), and the mark and the cancellation share a lock, so that the
// directory removal, the file deletions and the "Scan interrupted." line that follow a read are
// never cancelled. The main thread then notices, cleans up and ends the process. Should it
// still not have ended when the time is up, it is blocked in a read that cannot be cancelled
// (Wine cannot cancel a read of a pipe), which only happens at the prompt, when the report is
// saved and nothing is left to clean up: the handler then ends the process itself. It never
// returns: for a closed console, returning would let Windows end the process at once.
//
// Log-off and shut-down reach the handler only in a process that never loaded user32 or gdi32
// (Windows then takes it for a windowed program); the program loads neither. Windows may also
// end an interactive program at log-off before any handler runs.
#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>

#include "platform/console.h"

namespace {

constexpr uint32_t kStatusControlCExit = 0xC000013Au;
// Time the main thread gets to clean up and end the process, by the tick count: Sleep is
// rounded up to the clock tick, so a count of sleeps would take longer than it says.
constexpr ULONGLONG kCleanUpMs = 2000;
constexpr DWORD kCancelEveryMs = 20;
// How long a console read that ended without input waits for the handler to record a Ctrl+C:
// the system starts the handler's thread after the read has already returned.
constexpr DWORD kHandlerStartMs = 500;

std::atomic<bool> interrupted{false};
std::atomic<bool> told{false};
std::string_view interrupted_text;
HANDLE main_thread = nullptr;
HANDLE interrupt_recorded = nullptr;  // manual-reset event, set by the handler
// Guards reading_input: the handler cancels the main thread's I/O only while holding it and
// seeing the mark, and the main thread clears the mark under it.
SRWLOCK read_lock = SRWLOCK_INIT;
bool reading_input = false;

void cancel_main_thread_read() {
    ::AcquireSRWLockExclusive(&read_lock);
    if (reading_input && main_thread != nullptr) ::CancelSynchronousIo(main_thread);
    ::ReleaseSRWLockExclusive(&read_lock);
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    interrupted = true;
    if (interrupt_recorded != nullptr) ::SetEvent(interrupt_recorded);
    const ULONGLONG deadline = ::GetTickCount64() + kCleanUpMs;
    while (::GetTickCount64() < deadline) {
        cancel_main_thread_read();
        ::Sleep(kCancelEveryMs);
    }
    tell_interrupted();
    ::TerminateProcess(::GetCurrentProcess(), kStatusControlCExit);
    return TRUE;
}

bool standard_input_is_console() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace

void watch_for_interrupts(std::string_view interrupted_line) {
    interrupted_text = interrupted_line;
    // CancelSynchronousIo needs a real handle with terminate access, not the pseudo handle.
    main_thread = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
    interrupt_recorded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void begin_interruptible_read() {
    ::AcquireSRWLockExclusive(&read_lock);
    reading_input = true;
    ::ReleaseSRWLockExclusive(&read_lock);
}

void end_interruptible_read(bool ended_without_input) {
    ::AcquireSRWLockExclusive(&read_lock);
    reading_input = false;
    ::ReleaseSRWLockExclusive(&read_lock);
    // Only a console read ends by itself on Ctrl+C; a pipe or a file at its end is just that.
    if (ended_without_input && !interrupted && interrupt_recorded != nullptr &&
        standard_input_is_console()) {
        ::WaitForSingleObject(interrupt_recorded, kHandlerStartMs);
    }
}

void tell_interrupted() {
    if (!told.exchange(true)) write_stderr(interrupted_text);
}

bool interrupt_requested() {
    return interrupted;
}

uint32_t interrupted_exit_code() {
    return kStatusControlCExit;
}

void end_by_interrupt_if_any() {}
