// POSIX back end: files.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/path_text.h"
#include "platform/posix/unique_fd.h"

namespace {

// Replacing writes are the workers' fragment files, private to the scan (0600); the
// create-only write is the report the user keeps (0644).
NewFileResult write_file(const WideString& path, std::string_view content, bool replace) {
    const int disposition = replace ? (O_CREAT | O_TRUNC) : (O_CREAT | O_EXCL);
    const mode_t mode = replace ? 0600 : 0644;
    UniqueFd fd(
        ::open(path_to_bytes(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | disposition, mode));
    if (!fd.valid()) return errno == EEXIST ? NewFileResult::Exists : NewFileResult::NotCreated;
    const auto length = static_cast<uint32_t>(content.size());
    const ssize_t written = length == content.size() ? ::write(fd.get(), content.data(), length) : -1;
    return written >= 0 && static_cast<size_t>(written) == content.size() ? NewFileResult::Written
                                                                          : NewFileResult::Incomplete;
}

}  // namespace

bool write_whole_file(const WideString& path, std::string_view content, bool replace) {
    return write_file(path, content, replace) == NewFileResult::Written;
}

NewFileResult write_new_file(const WideString& path, std::string_view content) {
    return write_file(path, content, false);
}

bool is_existing_directory(const WideString& path) {
    struct stat info {};
    return ::stat(path_to_bytes(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<WideString> output_directory_of(const WideString& path) {
    if (!is_existing_directory(path)) return std::nullopt;
    return path;
}

const char16_t kPathSeparator = u'/';

bool file_or_directory_exists(const WideString& path) {
    struct stat info {};
    return ::lstat(path_to_bytes(path).c_str(), &info) == 0;
}

std::optional<Utf8String> read_small_file(const WideString& path, uint64_t max_bytes) {
    UniqueFd fd(::open(path_to_bytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > max_bytes) return std::nullopt;
    Utf8String content(size, '\0');
    if (size == 0) return content;
    const ssize_t got = ::read(fd.get(), content.data(), size);
    if (got < 0 || static_cast<uint64_t>(got) != size) return std::nullopt;
    return content;
}

void delete_file(const WideString& path) {
    ::unlink(path_to_bytes(path).c_str());
}

bool create_private_directory(const WideString& path) {
    // The temporary directory is shared on POSIX systems: the scan's directory is the
    // owner's alone.
    return ::mkdir(path_to_bytes(path).c_str(), 0700) == 0;
}

void remove_directory(const WideString& path) {
    ::rmdir(path_to_bytes(path).c_str());
}

std::optional<WideString> temporary_directory() {
    const char* configured = ::getenv("TMPDIR");
    std::string directory = configured != nullptr && configured[0] == '/' ? configured : "/tmp";
    if (directory.size() >= 32767) return std::nullopt;
    return path_from_bytes(directory) + u"/";
}
