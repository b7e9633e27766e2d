// Module 11-cpu-memory-basic: processor name, cores and threads; installed and available
// memory and memory pressure.
#pragma once

#include "json/json_text.h"
#include "platform/system_info.h"

// {"cpu":{"name":...,"cores":...,"threads":...},"memory":{"installed_gb":...,
// "available_mb":...,"pressure":...}}; never empty, threads always a number.
JsonFragment cpu_memory_fragment(const CpuMemoryFacts& facts);

JsonFragment collect_cpu_memory();
