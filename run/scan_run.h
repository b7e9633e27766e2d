// The parent role: one scan from the output directory check to the saved report.
#pragma once

#include <cstdint>

#include "json/json_text.h"

// Exit codes: 0 saved, 3 output directory missing, 4 scan could not be set up, 5 not saved.
uint32_t run_scan(const WideString& output_directory, bool ask_consent);
