// Windows back end: the process entry. Arguments arrive as UTF-16; the exit code is the
// role's full 32-bit result.
#include <vector>

#include "run/entry.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<WideString> arguments;
    for (int i = 0; i < argc; ++i) {
        const wchar_t* argument = argv[i];
        arguments.emplace_back(reinterpret_cast<const char16_t*>(argument),
                               std::char_traits<wchar_t>::length(argument));
    }
    return static_cast<int>(run_program(arguments));
}
