// POSIX back end: the os-release file (/etc/os-release, /usr/lib/os-release).
#pragma once

#include <string>
#include <string_view>

// The value of PRETTY_NAME in os-release text, unquoted; empty when missing.
std::string os_release_pretty_name(std::string_view os_release);
