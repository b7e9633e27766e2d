#include "workers/launcher.h"

#include <algorithm>
#include <optional>

#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "workers/catalogue.h"

Utf8String read_fragment_file(const WideString& path) {
    std::optional<Utf8String> content = read_small_file(path, kFragmentMaxBytes);
    if (!content || content->size() < kFragmentMinBytes) return {};
    return std::move(*content);
}

namespace {

bool is_json_space(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

bool is_machine_text_key(std::string_view key) {
    for (std::string_view machine : kMachineTextKeys) {
        if (text_equals(key, machine)) return true;
    }
    return false;
}

bool starts_with(std::string_view text, size_t at, std::string_view marker) {
    return text.compare(at, marker.size(), marker) == 0;
}

// Where the string that opens with the quote at `at` ends: one past its closing quote, or the
// end of the text when it is never closed. A backslash takes the byte after it along.
size_t string_end(std::string_view text, size_t at) {
    size_t i = at + 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return std::min(i + 1, text.size());
}

}  // namespace

bool has_partial_marker(std::string_view fragment) {
    // A walk over the text that knows only where strings begin and end: what the machine
    // supplied is always inside a string, so a marker counts only where the collector itself
    // wrote it.
    std::optional<std::string_view> key;  // the string just before, while only blanks follow
    bool member_value = false;            // after a colon, while only blanks follow
    std::string_view member_key;
    size_t i = 0;
    while (i < fragment.size()) {
        const char byte = fragment[i];
        if (byte == '"') {
            const size_t end = string_end(fragment, i);
            const std::string_view token = fragment.substr(i, end - i);
            if (starts_with(fragment, i, "\"complete\":false") ||
                starts_with(fragment, i, "\"registry_complete\":false")) {
                return true;
            }
            if (member_value && !is_machine_text_key(member_key) &&
                (text_equals(token, "\"UNKNOWN\"") || text_equals(token, "\"NOT_MEASURED\""))) {
                return true;
            }
            key = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string_view();
            member_value = false;
            i = end;
            continue;
        }
        if (byte == ':') {
            if (starts_with(fragment, i, ":null")) return true;
            member_value = key.has_value();
            member_key = key.value_or(std::string_view());
        } else if (!is_json_space(byte)) {
            member_value = false;
        }
        if (!is_json_space(byte)) key.reset();
        ++i;
    }
    return false;
}

Utf8String classify_fragment(std::string_view fragment) {
    if (fragment.empty()) return "ERROR";
    if (has_partial_marker(fragment)) return "PARTIAL";
    if (text_equals(fragment, "[]")) return "PARTIAL";
    return "OK";
}

ModuleRun run_module(const WideString& program, const WideString& scan_directory,
                     const WideString& module_id, uint32_t time_limit_ms) {
    ModuleRun run = new_module_run();
    run.id = module_id;
    if (!is_known_module(module_id)) {
        run.error_code = kUnknownModuleError;
        return run;
    }
    if (interrupt_requested()) {
        run.error_code = kInterruptedError;
        return run;
    }
    // Duration and time limit both count from here, before anything is created.
    const uint64_t start = tick_count_ms();
    const WideString fragment_path = scan_directory + kPathSeparator + module_id + u".json";

    WorkerLaunch launch;
    launch.program = program;
    launch.arguments = {{u"--collect", false}, {module_id, false}, {u"--out", false},
                        {fragment_path, true}};
    launch.current_directory = scan_directory;
    launch.peak_report = true;
    WorkerStart started = start_worker(launch);
    if (!started.process) {
        run.error_code = started.error_code;
        return run;
    }
    WorkerProcess& worker = *started.process;

    auto sample_peak = [&] {
        if (const auto peak = sample_worker_peak(worker)) {
            run.worker_peak_working_set_bytes = std::max(run.worker_peak_working_set_bytes, *peak);
        }
    };
    bool timed_out = false;
    bool interrupted = false;
    for (;;) {
        sample_peak();
        uint32_t slice = 0;
        bool last = true;
        if (tick_count_ms() - start < time_limit_ms) {
            const auto remaining = static_cast<uint32_t>(start + time_limit_ms - tick_count_ms());
            slice = std::min(remaining, kWaitSliceMs);
            last = remaining == 0;
        }
        uint32_t wait_error = 0;
        const WaitOutcome outcome = wait_for_worker(worker, slice, wait_error);
        if (outcome == WaitOutcome::Failed) {
            // Ends the loop as if the worker had finished; the exit code tells the rest.
            run.error_code = wait_error;
            break;
        }
        if (outcome == WaitOutcome::Ended) break;
        if (interrupt_requested()) {
            // The worker and everything it started end at once; the run does not go on.
            terminate_worker(worker);
            interrupted = true;
            break;
        }
        if (last) {
            terminate_worker(worker);
            timed_out = true;
            break;
        }
    }
    const uint32_t exit_code = worker_exit_code(worker);
    sample_peak();
    started.process.reset();
    run.duration_ms = static_cast<uint32_t>(tick_count_ms() - start);

    if (interrupted) {
        run.error_code = kInterruptedError;
    } else if (timed_out) {
        run.status = "TIMEOUT";
        run.error_code = kWorkerTimeoutExitCode;
    } else if (exit_code != 0) {
        run.error_code = exit_code;
    } else {
        run.fragment = read_fragment_file(fragment_path);
        run.status = classify_fragment(run.fragment);
    }
    delete_file(fragment_path);
    return run;
}
