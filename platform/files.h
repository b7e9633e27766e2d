// Files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json_text.h"

// Writes the content as the whole file with one write. replace false creates the file only
// when no file of that name exists and leaves an existing one unchanged. True only when the
// file was opened and every byte was written. A file already created is left in place when
// the write falls short.
bool write_whole_file(const WideString& path, std::string_view content, bool replace);

enum class NewFileResult {
    Written,     // created, every byte written
    Exists,      // a file or directory of that name exists; nothing changed
    NotCreated,  // could not be created for another reason
    Incomplete,  // created by this call, but not every byte was written
};

// Creates the file only when no file of that name exists and writes the content with one
// write, telling apart a name already taken and a file this call created but could not fill.
NewFileResult write_new_file(const WideString& path, std::string_view content);

// True when the path names an existing directory.
bool is_existing_directory(const WideString& path);

// The output directory named once for the check and for the save: the text that the separator
// and a file name are appended to. Nothing when the path does not name an existing directory.
// Windows: the full path (GetFullPathNameW) is what is checked, and it comes back without its
// trailing backslash (a drive's root as "Z:"), so that a drive-relative "Z:", a last name with
// a trailing blank (which Windows drops) and a \\?\ path save into the directory checked, and a
// trailing backslash does not show twice. POSIX: the path unchanged (bytes are names).
std::optional<WideString> output_directory_of(const WideString& path);

// The separator the program puts between a directory and a name.
extern const char16_t kPathSeparator;

// True when a file or directory of that name exists.
bool file_or_directory_exists(const WideString& path);

// The whole file when it can be opened and read and holds at most max_bytes; nothing
// otherwise (a larger file is not read at all). Reads with one call.
std::optional<Utf8String> read_small_file(const WideString& path, uint64_t max_bytes);

// Deletes a file; the outcome is not reported.
void delete_file(const WideString& path);

// Creates a directory that only this user can use. False when it cannot be created, an
// existing one included.
bool create_private_directory(const WideString& path);

// Removes an empty directory; the outcome is not reported.
void remove_directory(const WideString& path);

// The user's temporary directory, ending with the separator; nothing when it cannot be had
// whole.
std::optional<WideString> temporary_directory();
