// POSIX back end: the processor name in /proc/cpuinfo.
#pragma once

#include <string_view>

#include "json/json_text.h"

// The first "model name" of /proc/cpuinfo text; empty when there is none.
WideString cpuinfo_model_name(std::string_view cpuinfo);
