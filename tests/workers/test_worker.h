// A stand-in for the program in launcher and scan tests: started exactly like a worker, it
// misbehaves as the environment variable VATRELUXINO_TEST_WORKER asks, or runs the real
// program when it is unset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json_text.h"

uint32_t test_worker_main(const std::vector<WideString>& arguments);

// Platform parts of the test worker.
std::string test_worker_behaviour();  // the variable's value, empty when unset
void set_behaviour(const std::string& behaviour);  // for the workers this one starts
void sleep_for_seconds(unsigned seconds);
// Starts a copy of this program that sleeps; leave_group: it also leaves the worker's process
// group (POSIX session). Returns the new process id, 0 on failure.
uint64_t start_sleeping_grandchild(bool leave_group);
uint64_t own_process_id();
[[noreturn]] void crash_now();
// Writes what a submit worker holds: each open descriptor with its target, then whether the
// section refuses a write, a resize and a writable mapping. POSIX only.
bool report_descriptors(const std::string& path, const WideString& section_number);
// Appends the permission bits of the current directory (octal) to the file. POSIX only.
void record_directory_mode(const std::string& path);
