#include "tests/workers/test_worker.h"

#include <fstream>
#include <new>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "run/entry.h"
#include "workers/launcher.h"

namespace {

// Appends process ids to the file named after "pids=" in the behaviour, one per line.
void record_pid(const std::string& behaviour, uint64_t pid) {
    const size_t at = behaviour.find("pids=");
    if (at == std::string::npos) return;
    std::ofstream(behaviour.substr(at + 5), std::ios::app) << pid << "\n";
}

bool has(const std::string& behaviour, const char* word) {
    return behaviour.rfind(word, 0) == 0;
}

// Read at run time, so that the compiler can neither end the recursion below nor turn it into
// a loop: the stack grows until it cannot.
volatile uint32_t deepest_call = 0xFFFFFFFFu;

uint32_t overflow_stack(uint32_t depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == deepest_call) return 0;
    return overflow_stack(depth + 1) + static_cast<uint32_t>(frame[0]);
}

}  // namespace

uint32_t test_worker_main(const std::vector<WideString>& arguments) {
    const std::string behaviour = test_worker_behaviour();
    const bool submit_form = arguments.size() == 3 && arguments[1] == u"--submit";
    if (submit_form && has(behaviour, "sleep")) sleep_for_seconds(60);
    if (submit_form && has(behaviour, "report-descriptors=")) {
        return report_descriptors(behaviour.substr(19), arguments[2]) ? 0 : 1;
    }
    const bool worker_form = arguments.size() == 5 && arguments[1] == u"--collect";
    if (worker_form && has(behaviour, "directory-mode=")) {
        record_directory_mode(behaviour.substr(15));
        return run_program(arguments);
    }
    if (behaviour.empty() || !worker_form) return run_program(arguments);
    const WideString& module_id = arguments[2];
    const WideString& out = arguments[4];
    record_pid(behaviour, own_process_id());

    if (has(behaviour, "parent")) {
        // A parent that runs one sleeping worker; the --out argument names its scan directory.
        set_behaviour("sleep" + behaviour.substr(6));
        run_module(arguments[0], out, u"13-devices", 60000);
    } else if (has(behaviour, "sleep")) {
        sleep_for_seconds(60);
    } else if (has(behaviour, "grandchild")) {
        record_pid(behaviour, start_sleeping_grandchild(has(behaviour, "grandchild-leaves-group")));
        sleep_for_seconds(60);
    } else if (has(behaviour, "crash")) {
        crash_now();
    } else if (has(behaviour, "overflow-stack")) {
        return overflow_stack(0);
    } else if (has(behaviour, "exhaust-memory")) {
        // As in a real worker role: a refused allocation ends the process with its own code.
        exit_when_out_of_memory();
        std::vector<char> block(64u << 20, 'x');
        return block[12345] == 'x' ? 1 : 0;
    } else if (has(behaviour, "allocate")) {
        // Refused under the worker memory cap; 42 tells a refusal from any other ending.
        try {
            std::vector<char> block(64u << 20, 'x');
            if (block[12345] != 'x') return 1;
        } catch (const std::bad_alloc&) {
            return 42;
        }
        return write_whole_file(out, "{\"allocated\":true}", true) ? 0 : 3;
    } else if (has(behaviour, "touch=")) {
        // Touches this many MiB, writes a fragment and reports its peak as a collector does.
        const size_t mib = std::stoul(behaviour.substr(6));
        std::vector<char> block(mib << 20);
        for (size_t i = 0; i < block.size(); i += 4096) block[i] = 'x';
        const bool written =
            write_whole_file(out, block.empty() || block[0] == 'x' ? "{\"a\":1}" : "{}", true);
        report_own_peak();
        return written ? 0 : 3;
    } else if (has(behaviour, "write=")) {
        const size_t size = std::stoul(behaviour.substr(6));
        return write_whole_file(out, std::string(size, 'x'), true) ? 0 : 3;
    } else if (has(behaviour, "empty-array")) {
        return write_whole_file(out, "[]", true) ? 0 : 3;
    } else if (has(behaviour, "no-file")) {
        return 0;
    } else if (has(behaviour, "write-then-exit-3")) {
        write_whole_file(out, "{\"a\":1}", true);
        return 3;
    } else if (has(behaviour, "emergency-probe")) {
        if (module_id != u"01-resource-probe") return run_program(arguments);
        return write_whole_file(out,
                                "{\"mode\":\"EMERGENCY\",\"installed_mb\":2048,\"available_mb\":"
                                "100,\"memory_load\":96,\"cpu_sample_percent\":50.00,"
                                "\"disk_active_percent\":null,\"system_free_mb\":1000,"
                                "\"sample_ms\":250}",
                                true)
                   ? 0
                   : 3;
    }
    return 1;
}
