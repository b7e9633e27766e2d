// Console output. Texts are written as given and flushed at once, so that lines from the
// parent keep their order across the two streams.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/json_text.h"

// UTF-8 text. A stream that is a console window gets it as characters, whatever the
// console's code page; a file or pipe gets the bytes as they are.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

enum class ConsoleStream { output, error };

// Writes UTF-8 text to the stream as characters when the stream is a console window (Windows:
// WriteConsoleW); false, having written nothing, when it is not one (POSIX: never, a terminal
// takes the UTF-8 bytes as they are).
bool write_to_console_window(ConsoleStream stream, std::string_view text);

// What a console window is given for UTF-8 text: UTF-16 with every line feed written as CR LF.
// A bare line feed only moves down a line on a screen buffer that an earlier program left
// without automatic return; a CR LF already in the text stays one.
WideString console_window_text(std::string_view text);

// The number of UTF-16 units of text that go into the next console write of at most
// max_units (at least 2): one fewer where the write would end between the two halves of a
// surrogate pair, so that no character is split across two writes.
size_t console_chunk_length(std::u16string_view text, size_t max_units);

// Reads one line of standard input into a zero-filled buffer the way fgets does: at most
// size - 1 bytes, the line end kept when it fits, a zero byte after them. Returns the number
// of bytes read, zero bytes in the line included; 0 at end of input or on a read error.
size_t read_input_line(char* buffer, size_t size);

// Reads one character of standard input, whatever it is; returns at once at end of input.
void wait_for_input_character();
