// POSIX back end: reading the small text files of /proc, /sys and /etc. The parser of each
// file format has a file of its own beside this one. Readers take paths built from a root
// directory so that tests can point them at a fixture tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The whole file, at most max_bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::string& path, size_t max_bytes = 65536);

bool path_exists(const std::string& path);

struct DirectoryListing {
    int error = 0;  // errno of a failed open or read; 0 when the whole directory was read
    std::vector<std::string> names;
};

// The entry names of a directory without "." and "..", in byte order.
DirectoryListing list_directory(const std::string& path);

// The text of a symbolic link (not resolved); nothing when it is not a readable link.
std::optional<std::string> read_link(const std::string& path);

// A run of decimal digits, the whole text, of at most 19 digits; nothing otherwise.
std::optional<uint64_t> parse_decimal(std::string_view text);

// The text without trailing white space (spaces, tabs, line feeds).
std::string_view without_trailing_space(std::string_view text);

// The text without one trailing line feed, if it has one.
std::string_view without_line_feed(std::string_view text);

// Calls visit with each line of the text, without its line feed.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        visit(text.substr(start, end - start));
        start = end + 1;
    }
}
