// The process entry on POSIX systems. Arguments arrive as bytes and are handed on as UTF-16
// without loss (a path may hold any byte); the exit status holds 8 bits, so a result above
// 255 exits as 255 (never 0).
#include <signal.h>

#include <vector>

#include "platform/interrupt.h"
#include "platform/posix/path_text.h"
#include "run/entry.h"

int main(int argc, char** argv) {
    // Linux turns an empty argument vector into one empty argument 0; a program started
    // normally always has a name there. Take that form for what it was: no arguments.
    if (argc == 1 && argv[0][0] == '\0') argc = 0;
    // Over a file size limit a write must fail (and the half-written report be removed)
    // instead of the process being killed in the middle of the save.
    ::signal(SIGXFSZ, SIG_IGN);
    std::vector<WideString> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(path_from_bytes(argv[i]));
    const uint32_t result = run_program(arguments);
    end_by_interrupt_if_any();
    return result <= 255 ? static_cast<int>(result) : 255;
}
