// POSIX back end: console output.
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
