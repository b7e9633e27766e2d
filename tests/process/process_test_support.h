// Helpers for tests that start real worker processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json_text.h"

// The test worker program, beside the running test program.
WideString test_worker_path();

// Sets (or, with an empty value, clears) the behaviour the next test workers inherit.
void set_worker_behaviour(const std::string& behaviour);

bool process_alive(uint64_t pid);

// Process ids listed in a file, one per line.
std::vector<uint64_t> read_pids(const std::string& path);

// Whether the platform enforces the worker memory cap (not under Wine).
bool memory_cap_enforced();

// The exit code the launcher reports for a worker ended by an unhandled fault: the Windows
// exception code itself, 128 + SIGSEGV on POSIX (whose faults all arrive as that signal).
uint32_t fault_exit_code(uint32_t windows_exception_code);

// Whether a worker whose stack overflows ends with that fault's code (not under Wine, whose
// debugger ends such a process with 0).
bool stack_overflow_reported();

// Ends a process at once (SIGKILL / TerminateProcess).
void kill_process(uint64_t pid);

// The loopback case service the submission tests run against (with_case_server.py).
std::string case_service_phase();
// The requests the service received so far, one JSON text each.
std::vector<std::string> case_service_requests();

// A second handle (descriptor) of this process for the same section, independent of the first.
uint64_t duplicate_section_handle(uint64_t handle_value);

// Whether a worker can list its own open descriptors (POSIX).
bool descriptors_can_be_listed();
