// The packages of /descargas: the names a directory's SHA256SUMS lists, each offered and served
// only while its bytes match its line there.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace customer {

// A package is a few MB; one larger than this is neither listed nor served (a download is
// read whole into memory before it is checked and sent).
constexpr uint64_t kMaxDownloadBytes = 64ull << 20;
// SHA256SUMS itself: a line per package.
constexpr uint64_t kMaxSumsBytes = 64 << 10;

// A name the directory may offer: 1 to 128 printable ASCII characters, no blank, not starting
// with '.', without '/', '\' or the characters a URL or a quoted file name would read
// otherwise ('%', '?', '#', '"').
bool plain_download_name(std::string_view name);

// The version in a package's name, "vatreluxino-<version>-..." (in any case): the part after
// the first '-' up to the next, when it starts with a digit and holds letters, digits and
// '.' only.
std::optional<std::string> download_version(std::string_view name);

struct SumsLine {
    std::string sha256;  // 64 lower-case hex digits
    std::string name;
};
// The lines of a SHA256SUMS file as sha256sum writes them ("<64 hex>  <name>", or " *<name>"
// in binary mode; CRLF line ends read as LF). Lines of any other form, and names that are not
// plain, are left out; a name listed twice is left out altogether.
std::vector<SumsLine> parse_sha256sums(std::string_view text);

struct DownloadEntry {
    std::string name;
    uint64_t size = 0;
    std::string sha256;
    std::optional<std::string> version;
};

enum class DownloadRead {
    Ok,
    NotListed,  // not a plain name of SHA256SUMS (or no directory)
    Missing,    // listed, but not a readable regular file
    TooLarge,
    Mismatch,  // its bytes do not match its line
};

class DownloadDirectory {
  public:
    // directory: empty when the service offers no downloads.
    explicit DownloadDirectory(std::string directory);

    // The listed names present in the directory whose bytes match their line, in the order of
    // SHA256SUMS. A file's digest is kept for as long as its device, inode, size, modification
    // and change times stay the same (and only once its last change is two seconds old, as
    // file times move in clock ticks); any later write changes the change time, and the file
    // is read again.
    std::vector<DownloadEntry> list();

    // The bytes of a listed file: read once, and hashed as read, so that the bytes sent are
    // the bytes checked.
    DownloadRead read(std::string_view name, std::string& bytes);

  private:
    std::optional<SumsLine> listed(std::string_view name);
    std::vector<SumsLine> sums();

    struct FileKey {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modified_ns = 0, changed_ns = 0;
        bool operator==(const FileKey& other) const {
            return device == other.device && inode == other.inode && size == other.size &&
                   modified_ns == other.modified_ns && changed_ns == other.changed_ns;
        }
    };
    struct Checked {
        FileKey key;
        std::string sha256;
    };
    const std::string directory_;
    std::mutex mutex_;
    std::map<std::string, Checked, std::less<>> checked_;
};

}  // namespace customer
