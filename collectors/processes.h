// Module 15-processes: how many processes run and which ten use the most memory.
#pragma once

#include <cstdint>
#include <functional>

#include "json/json_text.h"
#include "platform/processes.h"

inline constexpr uint32_t kMaxVisitedProcesses = 1024;
inline constexpr size_t kTopProcesses = 10;

using ProcessWalk = std::function<ProcessWalkEnd(const ProcessVisitor&)>;

// {"processes":{...}} from a walk of one process snapshot; never empty text.
JsonFragment processes_fragment(const ProcessWalk& walk);

// The collector: walks this machine's processes and returns its fragment.
JsonFragment collect_processes();
