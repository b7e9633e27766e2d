// POSIX back end: the uname fields, the kernel release and the machine name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/system_info.h"

// major.minor.build from a kernel release such as "6.1.0-18-amd64"; each part is the run of
// digits at its place. Nothing when the release does not start with three numbers.
std::optional<KernelVersion> parse_kernel_release(std::string_view release);

// Architecture number for a uname machine name.
uint16_t architecture_of_machine(std::string_view machine);
