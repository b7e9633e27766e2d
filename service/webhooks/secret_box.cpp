/*
 * Keeps a secret key in a file and uses it to seal and open short texts. The file holds 32 random
 * bytes as base64, readable by its owner alone, and reading refuses a file that departs from this.
 * A sealed text is a fresh nonce followed by the ciphertext and its tag, so opening it takes only
 * the same key and the same associated text. Buffers that held the key are wiped after use. The
 * program must have run sodium_init first, as libsodium requires.
 */
#include "service/webhooks/secret_box.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace webhooks {

namespace {

// Closes the file on every way out of a function. Copying is deleted because two owners would
// close the same number twice.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Comes to 45: 44 characters of base64 and the terminating NUL.
constexpr size_t kKeyText = sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL);

// Reads errno, so it must run before another call can change it.
std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

SecretKey::~SecretKey() {
    // sodium_memzero is not optimised away, as a plain memset before the end of an object's life
    // may be.
    sodium_memzero(bytes.data(), bytes.size());
}

KeyFile read_key_file(const std::string& path) {
    KeyFile out;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
    // from hanging on a pipe without a writer, which the next check then turns away.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0) {
        out.error = system_error("cannot open the key file " + path);
        return out;
    }
    struct stat info {};
    // Asks about the open descriptor, not the path, so the file checked is the file read even if
    // the path is replaced meanwhile.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        out.error = "the key file " + path + " is not a regular file";
        return out;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        out.error = "the key file " + path + " may be read by others than its owner (chmod 600)";
        return out;
    }
    // Room for 47 bytes: 44 of base64, two for a line end, and one more that shows the file is too
    // long. A read that fills the buffer is therefore refused below.
    char text[kKeyText + 2] = {};
    const ssize_t size = ::read(file.fd, text, sizeof text);
    size_t length = size > 0 ? static_cast<size_t>(size) : 0;
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    SecretKey key;
    size_t decoded = 0;
    const char* end = nullptr;
    // Decoding may stop early without an error, so `end` must have reached the end of the text and
    // every byte of the key must have been filled.
    const bool ok = size > 0 && static_cast<size_t>(size) < sizeof text &&
                    sodium_base642bin(key.bytes.data(), key.bytes.size(), text, length, nullptr,
                                      &decoded, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                    end == text + length && decoded == key.bytes.size();
    // Wiped before the result is looked at, so that the failing path leaves no key text behind
    // either.
    sodium_memzero(text, sizeof text);
    if (!ok) {
        out.error = "the key file " + path + " holds no key (make one with `key new`)";
        return out;
    }
    out.key = key;
    return out;
}

std::string write_new_key_file(const std::string& path) {
    // O_EXCL makes this fail when the file exists: overwriting a key would leave all that was
    // sealed with it impossible to open.
    Descriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.fd < 0) return system_error("cannot make the key file " + path);
    // The mode asked for may have been narrowed by the umask, never widened; say it exactly.
    if (::fchmod(file.fd, 0600) != 0) return system_error("cannot restrict " + path);
    SecretKey key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    char text[kKeyText] = {};
    sodium_bin2base64(text, sizeof text, key.bytes.data(), key.bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    std::string line = std::string(text) + "\n";
    sodium_memzero(text, sizeof text);
    // A short write counts as a failure, and fsync has to succeed before the key is reported as
    // made.
    const bool written =
        ::write(file.fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
        ::fsync(file.fd) == 0;
    sodium_memzero(line.data(), line.size());
    if (!written) {
        // The message is built before the unlink, which could change errno.
        const std::string error = system_error("cannot write the key file " + path);
        ::unlink(path.c_str());
        return error;
    }
    return "";
}

// The result is 40 bytes longer than the text, 24 of nonce in front and 16 of tag behind: 10 bytes
// become 50. The associated text is authenticated but not stored, so the caller must be able to
// supply it again.
std::string seal(const SecretKey& key, std::string_view plain, std::string_view associated) {
    std::string out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                        crypto_aead_xchacha20poly1305_ietf_ABYTES,
                    '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // A new random nonce for each call, since using one twice with the same key would break the
    // cipher; 24 bytes are enough to draw it at random.
    randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &written,
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), nullptr,
        nonce, key.bytes.data());
    out.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + written);
    return out;
}

// A wrong key, another associated text and altered bytes all give the same nullopt. An empty text
// that was sealed comes back as an empty string, not as nullopt.
std::optional<std::string> unseal(const SecretKey& key, std::string_view sealed,
                                  std::string_view associated) {
    constexpr size_t overhead =
        crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
    // Without this the subtraction below would wrap round to a huge size.
    if (sealed.size() < overhead) return std::nullopt;
    std::string plain(sealed.size() - overhead, '\0');
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    unsigned long long size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &size, nullptr,
            nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            sealed.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
            reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), nonce,
            key.bytes.data()) != 0) {
        sodium_memzero(plain.data(), plain.size());
        return std::nullopt;
    }
    plain.resize(size);
    return plain;
}

}  // namespace webhooks
