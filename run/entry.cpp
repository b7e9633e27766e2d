#include "run/entry.h"

#include "platform/console.h"
#include "run/collector_worker.h"
#include "run/scan_run.h"
#include "submit/submission.h"

uint32_t run_program(const std::vector<WideString>& arguments) {
    const size_t count = arguments.size();
    auto is = [&](size_t index, std::u16string_view word) {
        return index < count && text_equals(arguments[index], word);
    };

    if (count == 3 && is(1, u"--submit")) return run_submit_worker(arguments[2]);
    if (count == 5 && is(1, u"--collect") && is(3, u"--out")) {
        return run_collector_worker(arguments[2], arguments[4]);
    }
    if (count >= 2 && is(1, u"--help")) {
        write_stdout(Utf8String(kHelpText) + "\n");
        return 0;
    }
    if (count == 3 && is(1, u"--output")) return run_scan(arguments[2], false);
    if (count == 1) return run_scan(u".", true);

    write_stderr(kRejectionMessage);
    return 2;
}
