#include "submit/submission.h"

#include <algorithm>
#include <cstring>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/submission.h"
#include "submit/case_code.h"
#include "submit/payload.h"
#include "workers/launcher.h"

namespace {

// Everything that held the token is wiped on every path.
struct Secrets {
    Utf8String case_id;
    Utf8String access_token;
    Utf8String payload;
    ~Secrets() {
        wipe_secret(case_id);
        wipe_secret(access_token);
        wipe_secret(payload);
    }
};

}  // namespace

bool submit_report(const WideString& program, std::string_view case_code, std::string_view report,
                   uint32_t time_limit_ms, uint32_t* exit_code) {
    Secrets secrets;
    if (!parse_case_code(case_code, secrets.case_id, secrets.access_token)) return false;
    if (report.size() > kMaxReportBytes) return false;
    secrets.payload = build_submission_payload(secrets.case_id, secrets.access_token, report);

    HandoverSectionHandle section = create_handover_section();
    if (!section) return false;
    char* view = section_view(*section);
    std::memcpy(view, secrets.payload.data(), secrets.payload.size());
    view[secrets.payload.size()] = '\0';
    const std::optional<uint64_t> handle = hand_over_section(*section);
    if (!handle) return false;

    WorkerLaunch launch;
    launch.program = program;
    const Utf8String number = format_uint(*handle);
    launch.arguments = {{u"--submit", false}, {WideString(number.begin(), number.end()), false}};
    launch.inherited_handle = *handle;
    if (interrupt_requested()) return false;  // nothing is sent after an interrupt
    WorkerStart started = start_worker(launch);
    if (!started.process) return false;

    // The worker does one request and exits. It is watched in slices only so that an
    // interrupt ends it at once; the limit counts from its start.
    const uint64_t start = tick_count_ms();
    uint32_t code = kWorkerTimeoutExitCode;
    bool accepted = false;
    for (;;) {
        const uint64_t waited = tick_count_ms() - start;
        const uint32_t slice =
            waited < time_limit_ms
                ? std::min<uint32_t>(time_limit_ms - static_cast<uint32_t>(waited), kWaitSliceMs)
                : 0;
        uint32_t wait_error = 0;
        const WaitOutcome outcome = wait_for_worker(*started.process, slice, wait_error);
        if (outcome == WaitOutcome::Ended) {
            code = worker_exit_code(*started.process);
            accepted = code == 0;
            break;
        }
        if (outcome == WaitOutcome::Failed || slice == 0 || interrupt_requested()) {
            if (interrupt_requested()) code = kInterruptedError;
            terminate_worker(*started.process);
            break;
        }
    }
    if (exit_code != nullptr) *exit_code = code;
    // The job (and anything left in it) goes first, then the section, zero-filled.
    started.process.reset();
    section.reset();
    return accepted;
}

uint32_t run_submit_worker(const WideString& handle_text) {
    const std::optional<uint64_t> handle = parse_handle_argument(handle_text);
    if (!handle) return kSubmitBadHandle;
    ReceivedSectionHandle section = map_received_section(*handle);
    if (!section) return kSubmitMapFailed;
    // The payload is posted straight from the read-only mapping: no copy of the token.
    PostOutcome outcome;
    if (const auto payload = payload_in_section(received_bytes(*section))) {
        outcome = post_payload(*payload);
    }
    section.reset();
    return submit_exit_code(outcome.accepted, outcome.result_number);
}
