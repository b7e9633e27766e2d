// Runs one module in its own confined worker process and turns whatever happens into a
// ModuleRun. The worker is trusted no further than the fragment file it leaves behind.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/json_text.h"
#include "workers/module_run.h"

// A fragment file is accepted only with 2 to 65,536 bytes; a larger one is refused whole.
inline constexpr uint64_t kFragmentMinBytes = 2;
inline constexpr uint64_t kFragmentMaxBytes = 65536;
// A worker (collector or submit worker) is watched in slices of at most this many
// milliseconds: the parent notices an interrupt within one.
inline constexpr uint32_t kWaitSliceMs = 25;
// ERROR_INVALID_PARAMETER: a module id outside the catalogue.
inline constexpr uint32_t kUnknownModuleError = 87;
// ERROR_CANCELLED: an interrupt came before or while the worker ran; the worker was ended.
// A module run with it never reaches a report (an interrupted scan saves none); a submission
// reports it as the worker's exit code.
inline constexpr uint32_t kInterruptedError = 1223;

ModuleRun run_module(const WideString& program, const WideString& scan_directory,
                     const WideString& module_id, uint32_t time_limit_ms);

// The whole fragment file, or the empty text when it cannot be read or its size is out of
// bounds.
Utf8String read_fragment_file(const WideString& path);

// Members whose value is text the machine supplied (device, process, CPU, volume, firmware and
// system names): "UNKNOWN" there is somebody's name, not an unknown state.
inline constexpr std::string_view kMachineTextKeys[] = {
    "name", "class", "volume", "manufacturer", "model", "motherboard", "bios", "version", "build"};

// True when the fragment holds a marker of a missing value, an unknown state, a cut or
// incomplete list or an unmeasured item where its collector wrote one: :null outside a
// string; "complete":false or "registry_complete":false as a key and its value; "UNKNOWN" or
// "NOT_MEASURED" as the whole value of a member other than the machine's text. Still a text
// test: the walk only tells strings (and their escapes) from the rest.
bool has_partial_marker(std::string_view fragment);

// ERROR for the empty text; PARTIAL for a fragment with a marker (has_partial_marker) or
// exactly "[]"; else OK.
Utf8String classify_fragment(std::string_view fragment);
