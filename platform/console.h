// Console output. Texts are written as given and flushed at once, so that lines from the
// parent keep their order across the two streams.
#pragma once

#include <string_view>

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Reads one line of standard input into a zero-filled buffer the way fgets does: at most
// size - 1 bytes, the line end kept when it fits. False at end of input or on a read error.
bool read_input_line(char* buffer, int size);

// Reads one character of standard input, whatever it is; returns at once at end of input.
void wait_for_input_character();
