#include "run/scan_run.h"

#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "probe/resource_probe.h"
#include "run/consent.h"
#include "run/scan_report.h"
#include "run/version.h"
#include "workers/catalogue.h"
#include "workers/launcher.h"

namespace {

constexpr uint32_t kScanSaved = 0;
constexpr uint32_t kNoOutputDirectory = 3;
constexpr uint32_t kSetupFailed = 4;
constexpr uint32_t kSaveFailed = 5;
constexpr std::string_view kInterrupted = "Scan interrupted.\n";

ModuleRun skipped_run(std::u16string_view id) {
    ModuleRun run = new_module_run();
    run.id = WideString(id);
    run.status = "SKIPPED";
    return run;
}

// In EMERGENCY the modules that do not run then get a SKIPPED record and no worker.
bool skipped_in(bool emergency, const ModuleEntry& entry) {
    return emergency && !entry.runs_in_emergency;
}

// An interrupted run leaves nothing behind: its worker has been ended (and its fragment file
// deleted) by the launcher; the private directory goes; no report is saved.
uint32_t end_interrupted(const WideString& scan_directory) {
    remove_directory(scan_directory);
    tell_interrupted();
    return interrupted_exit_code();
}

uint32_t setup_failed() {
    write_stderr("Cannot create private scan directory.\n");
    return kSetupFailed;
}

}  // namespace

uint32_t run_scan(const WideString& output_argument, bool ask_consent) {
    watch_for_interrupts(kInterrupted);
    // Checked once and named once: the report goes into the very directory checked here.
    const std::optional<WideString> output = output_directory_of(output_argument);
    if (!output) {
        write_stderr("Output directory must exist.\n");
        return kNoOutputDirectory;
    }
    const WideString& output_directory = *output;
    const uint64_t start_tick = tick_count_ms();
    // Without an identifier, the program's own path or a temporary directory there is no
    // private scan directory either; every setup failure says so.
    const Utf8String scan_id = make_scan_id();
    const std::optional<WideString> program = own_program_path();
    const std::optional<WideString> temporary = temporary_directory();
    if (scan_id.empty() || !program || !temporary) return setup_failed();
    const WideString scan_id_wide(scan_id.begin(), scan_id.end());
    const WideString scan_directory = *temporary + scan_id_wide;
    if (!create_private_directory(scan_directory)) return setup_failed();

    write_stdout("Vatreluxino " VATRELUXINO_VERSION
                 ": iniciando diagnostico gratuito de solo lectura.\n");
    std::vector<ModuleRun> runs;
    ModuleRun bootstrap = new_module_run();
    bootstrap.id = WideString(kBootstrapModule);
    bootstrap.status = "OK";
    bootstrap.duration_ms = static_cast<uint32_t>(tick_count_ms() - start_tick);
    runs.push_back(bootstrap);

    // The resource probe step runs the probe and the module folded into its record.
    runs.push_back(run_resource_probe(*program, scan_directory,
                                      catalogue_entry(kDiskActivityModule).time_limit_ms));
    if (interrupt_requested()) return end_interrupted(scan_directory);
    const bool emergency = probe_emergency(runs.back());
    write_stdout(emergency ? "Resource mode: EMERGENCY; returning limited evidence.\n"
                           : "Resource probe complete; sequential collectors.\n");

    // The head modules run without a progress line; the report's head, time stamp included,
    // is written from their records before the first progress line.
    for (const ModuleEntry& entry : module_catalogue()) {
        if (entry.step != ModuleStep::Head) continue;
        if (skipped_in(emergency, entry)) {
            runs.push_back(skipped_run(entry.id));
            continue;
        }
        runs.push_back(
            run_module(*program, scan_directory, WideString(entry.id), entry.time_limit_ms));
        if (interrupt_requested()) return end_interrupted(scan_directory);
    }
    Utf8String report = start_scan_report(scan_id, runs, emergency);

    for (const ModuleEntry& entry : module_catalogue()) {
        if (entry.step != ModuleStep::Body) continue;
        if (skipped_in(emergency, entry)) {
            runs.push_back(skipped_run(entry.id));
            continue;
        }
        const WideString id(entry.id);
        write_stdout("Comprobando: " + to_utf8(id) + "...\n");
        runs.push_back(run_module(*program, scan_directory, id, entry.time_limit_ms));
        if (interrupt_requested()) return end_interrupted(scan_directory);
        add_module_members(report, runs.back());
    }

    const ScanReportTail tail = finish_scan_report(report, runs, start_tick);
    remove_directory(scan_directory);
    if (interrupt_requested()) return end_interrupted(scan_directory);

    const WideString default_path = output_directory + kPathSeparator + u"scan.json";
    const WideString own_path = output_directory + kPathSeparator + scan_id_wide + u".json";
    WideString save_path = file_or_directory_exists(default_path) ? own_path : default_path;
    NewFileResult saved = write_new_file(save_path, report);
    if (saved == NewFileResult::Exists && save_path == default_path) {
        // Another run saved its scan.json after the check: this report keeps its own name.
        save_path = own_path;
        saved = write_new_file(save_path, report);
    }
    if (saved == NewFileResult::Incomplete ||
        (saved == NewFileResult::Written && interrupt_requested())) {
        // A cut report must not be taken for one, nor the report of a run interrupted while it
        // was saved: only the file this run created is removed.
        delete_file(save_path);
    }
    if (interrupt_requested()) return end_interrupted(scan_directory);
    if (saved != NewFileResult::Written) {
        write_stderr("Could not save scan.\n");
        return kSaveFailed;
    }
    const uint64_t elapsed = tick_count_ms() - start_tick;
    write_stdout("Saved " + to_utf8(save_path) + "\nScan status: " + tail.scan_status +
                 "; elapsed " + format_uint(elapsed) + " ms; aggregate memory bound " +
                 format_fixed2(static_cast<double>(tail.aggregate_upper_bound_bytes) / 1048576.0) +
                 " MB\n");
    if (ask_consent) run_consent_dialogue(*program, report);
    // The report is saved and stays; an interrupt at the prompt or during the submission only
    // ends the dialogue.
    if (interrupt_requested()) return end_interrupted(scan_directory);
    return kScanSaved;
}
