// Console output. Texts are written as given and flushed at once, so that lines from the
// parent keep their order across the two streams.
#pragma once

#include <string_view>

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
