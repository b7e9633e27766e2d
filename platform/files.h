// Files.
#pragma once

#include <string_view>

#include "json/json_text.h"

// Writes the content as the whole file with one write. replace false creates the file only
// when no file of that name exists and leaves an existing one unchanged. True only when the
// file was opened and every byte was written. A file already created is left in place when
// the write falls short.
bool write_whole_file(const WideString& path, std::string_view content, bool replace);

// True when the path names an existing directory.
bool is_existing_directory(const WideString& path);
