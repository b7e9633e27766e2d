// The process entry on Windows. Arguments arrive as UTF-16; the exit code is the
// role's full 32-bit result.
#include <vector>

#include "platform/win32/run_time_library.h"
#include "run/entry.h"

int wmain(int argc, wchar_t** argv) {
    // Before anything can load a DLL: the program's folder is never searched.
    restrict_dll_search_to_system_directory();
    std::vector<WideString> arguments;
    for (int i = 0; i < argc; ++i) {
        const wchar_t* argument = argv[i];
        arguments.emplace_back(reinterpret_cast<const char16_t*>(argument),
                               std::char_traits<wchar_t>::length(argument));
    }
    return static_cast<int>(run_program(arguments));
}
