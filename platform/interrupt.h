// Interrupts of the parent: Ctrl+C, Ctrl+Break, the console window closed, log-off and
// shut-down on Windows; SIGINT, SIGTERM and SIGHUP on POSIX.
//
// An interrupt is only recorded where it arrives. The run notices it at its next check (every
// wait slice of at most 25 ms, after every blocking read of standard input, which the
// interrupt cuts short) and ends itself there, cleaning up on its way out.
#pragma once

#include <cstdint>
#include <string_view>

// Starts recording interrupts for the rest of the process's life. interrupted_line (static
// text) is the line that tells the user so on standard error. On POSIX a signal that was
// ignored when the program started (nohup, a background job) stays ignored.
void watch_for_interrupts(std::string_view interrupted_line);

// Writes the interrupted line to standard error, at most once in the process's life. On
// Windows the console handler writes it itself when it has to end the process: a read of
// standard input that cannot be cut short (Wine, for one, cannot cancel it) would otherwise
// keep an interrupted run waiting; only the consent prompt reads, after the report is saved.
void tell_interrupted();

// Brackets a blocking read of standard input, the only thing an interrupt cuts short on
// Windows: the console handler cancels the main thread's synchronous I/O only between these
// two calls, never its clean-up afterwards (POSIX: the signal ends the read by itself).
// ended_without_input: the read ended at end of input or in error. A console read in line mode
// ends so on Ctrl+C by itself, while the handler may still be starting on its own thread; then
// Windows waits briefly for the handler to record the interrupt, so that the caller sees it.
void begin_interruptible_read();
void end_interruptible_read(bool ended_without_input);

// True once an interrupt has arrived.
bool interrupt_requested();

// The exit code of a run ended by an interrupt: STATUS_CONTROL_C_EXIT (0xC000013A) on
// Windows; 128 + the signal number on POSIX (130 for Ctrl+C).
uint32_t interrupted_exit_code();

// Called by the entry once the run has returned. POSIX: after an interrupt, ends the process
// by that same signal, as a shell expects of an interrupted program (it then shows status
// 128 + the signal number). Windows: nothing; the exit code says it.
void end_by_interrupt_if_any();
