// POSIX back end: files.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/unique_fd.h"

bool write_whole_file(const WideString& path, std::string_view content, bool replace) {
    // Replacing writes are the workers' fragment files, private to the scan (0600); the
    // create-only write is the report the user keeps (0644).
    const int disposition = replace ? (O_CREAT | O_TRUNC) : (O_CREAT | O_EXCL);
    const mode_t mode = replace ? 0600 : 0644;
    UniqueFd fd(::open(to_utf8(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | disposition, mode));
    if (!fd.valid()) return false;
    const auto length = static_cast<uint32_t>(content.size());
    if (length != content.size()) return false;
    const ssize_t written = ::write(fd.get(), content.data(), length);
    return written >= 0 && static_cast<size_t>(written) == content.size();
}

bool is_existing_directory(const WideString& path) {
    struct stat info {};
    return ::stat(to_utf8(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
