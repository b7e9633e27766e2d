// POSIX back end: the system identity from firmware tables, os-release and uname. The reader
// takes a root directory ("" on a live system) so that tests can point it at a fixture tree.
#pragma once

#include <string>
#include <string_view>

#include "platform/system_info.h"

// Identity facts from the files under root and the uname fields.
SystemIdentityFacts read_system_identity_at(const std::string& root, std::string_view release,
                                            std::string_view machine);
