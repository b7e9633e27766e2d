#include "submit/submit_worker.h"

uint32_t run_submit_worker(const WideString& /*handle_text*/) {
    // The hand-over is not part of this build yet: no handle text names a section.
    return 2;
}
