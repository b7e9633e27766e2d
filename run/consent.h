// After a scan started without arguments: offer to send the report to the user's support case.
// Pasting the private case code is the user's consent; Enter alone keeps the local file only.
#pragma once

#include <string_view>

#include "json/json_text.h"

void run_consent_dialogue(const WideString& program, std::string_view report);
