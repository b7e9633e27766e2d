// Console input and output through the C runtime's standard streams, the same on every
// system. On Windows they stay in text mode, so a line feed reaches the console or a
// redirected file as CR LF, and CR LF typed in arrives as a line feed.
#include "platform/console.h"

#include <cstdio>

void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool read_input_line(char* buffer, int size) { return std::fgets(buffer, size, stdin) != nullptr; }

void wait_for_input_character() { (void)std::getchar(); }
