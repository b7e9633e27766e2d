/*
 * Offers the files of one directory that its SHA256SUMS names, and only while their bytes match
 * the listed digests. list() and read() both start from sums(), which reads and parses the sums
 * file afresh on each call. list() hashes each file and may keep the digest in checked_, under
 * mutex_, so that later listings can skip the work. read() does not use those kept digests: it
 * hashes the very bytes it is about to return.
 */
#include "service/customer/downloads.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "service/http/log.h"

namespace customer {

namespace {

// A file of the directory as it is there: a symbolic link is not followed (it may point
// anywhere), and opening a FIFO or a device does not wait for a writer; what is not a regular
// file is then refused by its fstat.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// How long ago a file must have changed for its digest to be kept.
constexpr int64_t kSettledNs = 2'000'000'000;

// Says nothing about length, and empty text passes; the caller hands in exactly 64 characters.
bool hex_text(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// High half first, so the byte 0x0A becomes "0a". The output is lower case, as the parsed sums
// are, which lets digests be compared as plain strings.
std::string hex_of(const unsigned char* digest, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// An open file, closed when it goes.
struct FileHandle {
    int fd = -1;
    explicit FileHandle(int descriptor) : fd(descriptor) {}
    // A copy would close the same descriptor twice, and the second close could hit a file opened
    // in between under the same number.
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the whole of fd, at most limit bytes (one more is read to notice a longer file),
// passing each piece to take; false on a read error or a longer file.
template <typename Take>
bool read_all(int fd, uint64_t limit, Take take) {
    std::array<char, 65536> buffer{};
    uint64_t total = 0;
    while (true) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        total += static_cast<uint64_t>(got);
        // Tested before take, so the pieces passed on never add up to more than limit, and a file
        // of exactly limit bytes succeeds. Earlier pieces may already have been passed when this
        // returns false, so callers must discard what they gathered.
        if (total > limit) return false;
        take(buffer.data(), static_cast<size_t>(got));
    }
}

}  // namespace

// Names are joined to the directory path, so a slash or a leading dot, and with it "..", is
// refused. Bytes above 0x7e fail whether char is signed or not: they are either negative, and so
// below 0x20, or too large.
bool plain_download_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (char c : name) {
        if (c <= 0x20 || c > 0x7e || c == '/' || c == '\\' || c == '%' || c == '?' || c == '#' ||
            c == '"') {
            return false;
        }
    }
    return true;
}

// The prefix matches in either case, and the version is what stands between it and the next dash.
// After the prefix, "1.4.2-x64.zip" gives "1.4.2", while "1.4.2.zip" has no further dash and gives
// nothing.
std::optional<std::string> download_version(std::string_view name) {
    constexpr std::string_view kPrefix = "vatreluxino-";
    if (name.size() <= kPrefix.size() || lower(name.substr(0, kPrefix.size())) != kPrefix) {
        return std::nullopt;
    }
    const std::string_view rest = name.substr(kPrefix.size());
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view version = rest.substr(0, dash);
    if (version.empty() || version.front() < '0' || version.front() > '9') return std::nullopt;
    for (char c : version) {
        const bool fits =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
        if (!fits) return std::nullopt;
    }
    return std::string(version);
}

std::vector<SumsLine> parse_sha256sums(std::string_view text) {
    std::vector<SumsLine> lines;
    std::vector<std::string> twice;
    size_t start = 0;
    while (start < text.size()) {
        // A last line without a newline makes find return npos, which min turns into the text's
        // end; start then passes the end and the loop stops.
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The shortest line is 64 hex digits, a space, a space or '*', and one character of name:
        // 67 in all. Lines of another form are skipped without failing the rest.
        if (line.size() < 67 || !hex_text(line.substr(0, 64)) || line[64] != ' ' ||
            (line[65] != ' ' && line[65] != '*')) {
            continue;
        }
        const std::string_view name = line.substr(66);
        if (!plain_download_name(name)) continue;
        bool seen = false;
        // A repeated name is ambiguous even if both digests agree. It is only noted here, and the
        // first line stays in lines so that a third one is also recognised.
        for (const SumsLine& earlier : lines) seen = seen || earlier.name == name;
        if (seen) {
            twice.emplace_back(name);
            continue;
        }
        lines.push_back({lower(line.substr(0, 64)), std::string(name)});
    }
    // Now the first line of each repeated name goes too: for a, b, a the loop leaves a and b, and
    // only b is returned.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const SumsLine& line) {
                                   for (const std::string& name : twice) {
                                       if (name == line.name) return true;
                                   }
                                   return false;
                               }),
                lines.end());
    return lines;
}

DownloadDirectory::DownloadDirectory(std::string directory) : directory_(std::move(directory)) {}

std::vector<SumsLine> DownloadDirectory::sums() {
    // Without this an empty directory would make the path "/SHA256SUMS", at the root of the file
    // system.
    if (directory_.empty()) return {};
    const FileHandle file(::open((directory_ + "/SHA256SUMS").c_str(), kOpenFlags));
    struct stat status {};
    // The type is taken from the open descriptor, not the path, so it describes the file that is
    // then read even if the name is replaced meanwhile.
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
    std::string text;
    // A failed or overlong read yields no lines at all, since a cut-off list could hide a repeated
    // name.
    if (!read_all(file.fd, kMaxSumsBytes,
                  [&](const char* data, size_t size) { text.append(data, size); })) {
        return {};
    }
    return parse_sha256sums(text);
}

std::optional<SumsLine> DownloadDirectory::listed(std::string_view name) {
    if (!plain_download_name(name)) return std::nullopt;
    // The name can match one line at most, because the parser drops repeated ones. The vector is a
    // temporary, so its line can be moved out.
    for (SumsLine& line : sums()) {
        if (line.name == name) return std::move(line);
    }
    return std::nullopt;
}

// A file that cannot be opened, is not regular, is too large or does not match is left out, and
// the others are still listed.
std::vector<DownloadEntry> DownloadDirectory::list() {
    std::vector<DownloadEntry> entries;
    for (const SumsLine& line : sums()) {
        const FileHandle file(::open((directory_ + "/" + line.name).c_str(), kOpenFlags));
        struct stat status {};
        if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
            static_cast<uint64_t>(status.st_size) > kMaxDownloadBytes) {
            continue;
        }
        // Identifies the file's state by device, inode, size and times, the times joined into
        // nanoseconds: 5 s and 20 ns give 5000000020. It is taken before the read, so a later
        // change gives a different key on the next listing.
        const FileKey key{static_cast<uint64_t>(status.st_dev),
                          static_cast<uint64_t>(status.st_ino),
                          static_cast<uint64_t>(status.st_size),
                          status.st_mtim.tv_sec * 1000000000ll + status.st_mtim.tv_nsec,
                          status.st_ctim.tv_sec * 1000000000ll + status.st_ctim.tv_nsec};
        std::string digest;
        {
            // Held for the lookup only, so hashing a large file does not block other callers; two
            // of them may hash the same file at once. What is kept is the digest and not a
            // verdict, so an edited sums line takes effect without another hash.
            std::lock_guard lock(mutex_);
            const auto found = checked_.find(line.name);
            if (found != checked_.end() && found->second.key == key) digest = found->second.sha256;
        }
        if (digest.empty()) {
            crypto_hash_sha256_state state;
            crypto_hash_sha256_init(&state);
            // The limit is the size seen by fstat, so a file that has grown since is left out of
            // this listing.
            if (!read_all(file.fd, key.size, [&](const char* data, size_t size) {
                    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(data),
                                              size);
                })) {
                continue;
            }
            std::array<unsigned char, crypto_hash_sha256_BYTES> sum{};
            crypto_hash_sha256_final(&state, sum.data());
            digest = hex_of(sum.data(), sum.size());
            if (digest != line.sha256) {
                // Logged only when the file was hashed just now; while a mismatching file's digest
                // is kept, later listings drop it quietly.
                http::log_event("download_mismatch",
                                {{"name", line.name},
                                 {"reason", "its bytes do not match its line in SHA256SUMS"}});
            }
            // File times move in clock ticks: a file changed within the tick of an earlier
            // change can keep its times. A digest is kept only for a file whose last change
            // is well past, so that a later write always shows in its change time.
            const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
            std::lock_guard lock(mutex_);
            // A file changed 1.5 s ago is under the 2 s limit, so any older entry for its name is
            // erased and the next listing hashes it again; at 3 s the digest is kept. A change
            // time in the future gives a negative age and is not kept either.
            if (now_ns - key.changed_ns >= kSettledNs) {
                checked_[line.name] = {key, digest};
            } else {
                checked_.erase(line.name);
            }
        }
        if (digest != line.sha256) continue;
        entries.push_back({line.name, key.size, line.sha256, download_version(line.name)});
    }
    return entries;
}

DownloadRead DownloadDirectory::read(std::string_view name, std::string& bytes) {
    // Cleared first, and again on the failures after reading starts, so the caller holds bytes
    // only when the result is Ok.
    bytes.clear();
    const std::optional<SumsLine> line = listed(name);
    if (!line) return DownloadRead::NotListed;
    const FileHandle file(::open((directory_ + "/" + line->name).c_str(), kOpenFlags));
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return DownloadRead::Missing;
    }
    // Checked before reserve, so an oversized file does not cause a large allocation. The read
    // below applies the limit again, as the file may grow after fstat.
    if (static_cast<uint64_t>(status.st_size) > kMaxDownloadBytes) return DownloadRead::TooLarge;
    bytes.reserve(static_cast<size_t>(status.st_size));
    if (!read_all(file.fd, kMaxDownloadBytes,
                  [&](const char* data, size_t size) { bytes.append(data, size); })) {
        bytes.clear();
        return DownloadRead::TooLarge;
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> sum{};
    // Hashes the buffer itself and not the file again, so what was checked is exactly what the
    // caller receives.
    crypto_hash_sha256(sum.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    if (hex_of(sum.data(), sum.size()) != line->sha256) {
        bytes.clear();
        http::log_event("download_mismatch",
                        {{"name", line->name},
                         {"reason", "its bytes do not match its line in SHA256SUMS; not served"}});
        return DownloadRead::Mismatch;
    }
    return DownloadRead::Ok;
}

}  // namespace customer
