#include "run/scan_run.h"

#include "platform/console.h"
#include "platform/files.h"

uint32_t run_scan(const WideString& output_directory, bool /*ask_consent*/) {
    if (!is_existing_directory(output_directory)) {
        write_stderr("Output directory must exist.\n");
        return 3;
    }
    // The module launcher is not part of this build yet: the scan cannot be set up.
    return 4;
}
