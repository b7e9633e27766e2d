// The submit worker role: post the report handed over by the parent.
#pragma once

#include <cstdint>

#include "json/json_text.h"

uint32_t run_submit_worker(const WideString& handle_text);
