// Windows back end: a console window shows the characters of its code page (850, 1252, ...)
// for bytes written to it, so UTF-8 text goes to it as UTF-16 through WriteConsoleW, each line
// ending in CR LF. A file or a pipe keeps getting the bytes through the C runtime.
#include <windows.h>

#include "platform/console.h"

namespace {

// The most UTF-16 units one WriteConsoleW is given: a write larger than the buffer the console
// can lend it fails with ERROR_NOT_ENOUGH_MEMORY.
constexpr size_t kMaxUnitsPerWrite = 16384;

}  // namespace

bool write_to_console_window(ConsoleStream stream, std::string_view text) {
    const HANDLE handle =
        ::GetStdHandle(stream == ConsoleStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
        return false;
    const WideString characters = console_window_text(text);
    std::u16string_view left = characters;
    while (!left.empty()) {
        const auto chunk = static_cast<DWORD>(console_chunk_length(left, kMaxUnitsPerWrite));
        DWORD written = 0;
        if (!::WriteConsoleW(handle, reinterpret_cast<const wchar_t*>(left.data()), chunk, &written,
                             nullptr) ||
            written == 0) {
            break;
        }
        left.remove_prefix(written < chunk ? written : chunk);
    }
    return true;
}
