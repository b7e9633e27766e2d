// Console input and output through the C runtime's standard streams, the same on every
// system. On Windows they stay in text mode, so a line feed reaches the console or a
// redirected file as CR LF, and CR LF typed in arrives as a line feed.
#include "platform/console.h"

#include <cstdio>

namespace {

void write_stream(ConsoleStream stream, std::FILE* file, std::string_view text) {
    // Everything written before is flushed already: the two ways never mix out of order.
    if (write_to_console_window(stream, text)) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}

}  // namespace

void write_stdout(std::string_view text) { write_stream(ConsoleStream::output, stdout, text); }

void write_stderr(std::string_view text) { write_stream(ConsoleStream::error, stderr, text); }

size_t read_input_line(char* buffer, size_t size) {
    // fgets's reading, byte by byte, so that the count holds also for a line with zero bytes.
    size_t count = 0;
    while (count + 1 < size) {
        const int byte = std::getc(stdin);
        if (byte == EOF) {
            if (std::ferror(stdin)) return 0;
            break;
        }
        buffer[count++] = static_cast<char>(byte);
        if (byte == '\n') break;
    }
    if (count == 0) return 0;
    buffer[count] = '\0';
    return count;
}

void wait_for_input_character() { (void)std::getchar(); }
