// The pure decisions behind the customer's side of the service: which public addresses are
// taken, where the redirect listener sends a request, which download names may be offered,
// how SHA256SUMS is read, which page file a path names, and a directory of downloads whose
// files change under it.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "service/cases/credentials.h"
#include "service/cases/public_url.h"
#include "service/customer/downloads.h"
#include "service/customer/files.h"

using customer::DownloadRead;

namespace {

TEST(PublicUrl, OriginsOnly) {
    struct Row {
        const char* text;
        std::optional<std::string> origin;
    };
    const std::vector<Row> rows = {
        {"https://cases.example.com", "https://cases.example.com"},
        {"https://cases.example.com/", "https://cases.example.com"},
        {"HTTPS://Cases.Example.COM:8443", "https://cases.example.com:8443"},
        {"https://localhost:8443", "https://localhost:8443"},
        {"https://127.0.0.1", "https://127.0.0.1"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"https://[2001:db8::1]", "https://[2001:db8::1]"},
        {"https://a-b.example", "https://a-b.example"},
        {"http://cases.example.com", std::nullopt},
        {"cases.example.com", std::nullopt},
        {"https://", std::nullopt},
        {"https:///", std::nullopt},
        {"https://cases.example.com/diagnostico", std::nullopt},
        {"https://cases.example.com//", std::nullopt},
        {"https://cases.example.com?x=1", std::nullopt},
        {"https://cases.example.com#top", std::nullopt},
        {"https://user@cases.example.com", std::nullopt},
        {"https://user:pass@cases.example.com", std::nullopt},
        {"https://cases.example.com:0", std::nullopt},
        {"https://cases.example.com:65536", std::nullopt},
        {"https://cases.example.com:08443", std::nullopt},
        {"https://cases.example.com:", std::nullopt},
        {"https://cases.example.com:443x", std::nullopt},
        {"https://-cases.example.com", std::nullopt},
        {"https://cases..example.com", std::nullopt},
        {"https://cases.example.com.", std::nullopt},
        {"https://cases example.com", std::nullopt},
        {"https://cases.example.com\\evil.example", std::nullopt},
        {"https://cases.example.com\r\nX: y", std::nullopt},
        {"https://[::1", std::nullopt},
        {"https://[zz::1]", std::nullopt},
        {"https://::1", std::nullopt},
        {"https://caf\xc3\xa9.example", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(cases::parse_public_url(row.text), row.origin) << row.text;
    }
}

TEST(PublicUrl, CustomerAddresses) {
    const cases::CustomerAddresses known = cases::customer_addresses("https://cases.example.com");
    EXPECT_EQ(known.download, "https://cases.example.com/descargas");
    EXPECT_EQ(known.result, "https://cases.example.com/diagnostico");
    const cases::CustomerAddresses unknown = cases::customer_addresses("");
    EXPECT_TRUE(unknown.download.empty());
    EXPECT_TRUE(unknown.result.empty());
}

TEST(PublicUrl, RedirectLocations) {
    const std::string origin = "https://cases.example.com";
    struct Row {
        const char* target;
        const char* location;
    };
    const std::vector<Row> rows = {
        {"/diagnostico", "https://cases.example.com/diagnostico"},
        {"/", "https://cases.example.com/"},
        {"/descargas/Vatreluxino-1.0.0-windows-x64.zip",
         "https://cases.example.com/descargas/Vatreluxino-1.0.0-windows-x64.zip"},
        {"/diagnostico?code=secret", "https://cases.example.com/diagnostico"},
        {"/a%0d%0aSet-Cookie:x", "https://cases.example.com/a%0d%0aSet-Cookie:x"},
        // A path that would read as another host stays on the public one.
        {"//evil.example/x", "https://cases.example.com//evil.example/x"},
        {"http://evil.example/diagnostico", "https://cases.example.com/"},
        {"*", "https://cases.example.com/"},
        {"", "https://cases.example.com/"},
        {"?x", "https://cases.example.com/"},
        {"/a\\b", "https://cases.example.com/"},
        {"/a b", "https://cases.example.com/"},
        {"/a\r\nX: y", "https://cases.example.com/"},
        {"/caf\xc3\xa9", "https://cases.example.com/"},
        {"/a\x7f", "https://cases.example.com/"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(cases::redirect_location(origin, row.target), row.location) << row.target;
    }
}

TEST(Downloads, PlainNames) {
    struct Row {
        const char* name;
        bool plain;
    };
    const std::vector<Row> rows = {
        {"Vatreluxino-1.2.0-windows-x64.zip", true},
        {"vatreluxino-1.2.0-linux-x86_64.tar.gz", true},
        {"notes.txt", true},
        {"a", true},
        {"", false},
        {".hidden", false},
        {"..", false},
        {"../etc/passwd", false},
        {"sub/file.zip", false},
        {"sub\\file.zip", false},
        {"a b.zip", false},
        {"a%2f..zip", false},
        {"a?b", false},
        {"a#b", false},
        {"a\"b", false},
        {"tab\there", false},
        {"caf\xc3\xa9.zip", false},
        {"SHA256SUMS\n", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(customer::plain_download_name(row.name), row.plain) << row.name;
    }
    EXPECT_TRUE(customer::plain_download_name(std::string(128, 'a')));
    EXPECT_FALSE(customer::plain_download_name(std::string(129, 'a')));
}

TEST(Downloads, VersionsFromNames) {
    struct Row {
        const char* name;
        std::optional<std::string> version;
    };
    const std::vector<Row> rows = {
        {"Vatreluxino-1.2.0-windows-x64.zip", "1.2.0"},
        {"vatreluxino-0.9.1rc1-linux-x86_64.tar.gz", "0.9.1rc1"},
        {"Vatreluxino-windows-x64.zip", std::nullopt},
        {"Vatreluxino-1.2.0.zip", std::nullopt},
        {"Vatreluxino--x.zip", std::nullopt},
        {"Vatreluxino-1_2-x.zip", std::nullopt},
        {"other-1.2.0-x.zip", std::nullopt},
        {"notes.txt", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(customer::download_version(row.name), row.version) << row.name;
    }
}

TEST(Downloads, Sha256SumsLines) {
    const std::string a(64, 'a');
    const std::string b = std::string(63, 'B') + "c";
    const std::string text = a + "  Vatreluxino-1.0.0-windows-x64.zip\n" +        // text mode
                             b + " *vatreluxino-1.0.0-linux-x86_64.tar.gz\r\n" +  // binary, CRLF
                             a + "  ../escape.zip\n" +                            // not plain
                             a + " one-blank.zip\n" +                             // not sha256sum's
                             a.substr(1) + "  short.zip\n" +                      // 63 digits
                             std::string(64, 'g') + "  nothex.zip\n" +            // not hex
                             a + "  twice.zip\n" + b + "  twice.zip\n" +          // ambiguous
                             "\n" + a + "  last-without-newline.zip";
    const std::vector<customer::SumsLine> lines = customer::parse_sha256sums(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].name, "Vatreluxino-1.0.0-windows-x64.zip");
    EXPECT_EQ(lines[0].sha256, a);
    EXPECT_EQ(lines[1].name, "vatreluxino-1.0.0-linux-x86_64.tar.gz");
    EXPECT_EQ(lines[1].sha256, std::string(63, 'b') + "c");
    EXPECT_EQ(lines[2].name, "last-without-newline.zip");
}

// Only regular files of the directory itself are offered: a FIFO named in SHA256SUMS neither
// blocks the list nor a download, and a symbolic link (here to a file outside with the listed
// bytes) is not followed.
TEST(Downloads, OnlyRegularFilesOfTheDirectory) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vatreluxino-downloads-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "offered");
    const std::string bytes = "the package's bytes";
    std::ofstream(dir / "offered" / "good.zip") << bytes;
    std::ofstream(dir / "outside.zip") << bytes;
    std::filesystem::create_symlink(dir / "outside.zip", dir / "offered" / "link.zip");
    ASSERT_EQ(::mkfifo((dir / "offered" / "pipe.zip").c_str(), 0600), 0);
    const std::string digest = cases::to_hex(cases::sha256(bytes));
    std::ofstream(dir / "offered" / "SHA256SUMS")
        << digest << "  good.zip\n" << digest << "  link.zip\n" << digest << "  pipe.zip\n";

    customer::DownloadDirectory downloads((dir / "offered").string());
    const std::vector<customer::DownloadEntry> listed = downloads.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "good.zip");
    std::string read;
    EXPECT_EQ(downloads.read("good.zip", read), customer::DownloadRead::Ok);
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(downloads.read("pipe.zip", read), customer::DownloadRead::Missing);
    EXPECT_EQ(downloads.read("link.zip", read), customer::DownloadRead::Missing);

    // A SHA256SUMS that is itself a link offers nothing.
    std::filesystem::rename(dir / "offered" / "SHA256SUMS", dir / "sums");
    std::filesystem::create_symlink(dir / "sums", dir / "offered" / "SHA256SUMS");
    EXPECT_TRUE(downloads.list().empty());
    std::filesystem::remove_all(dir);
}

TEST(CustomerPages, PathsToFiles) {
    EXPECT_STREQ(customer::customer_page_file("/diagnostico"), "diagnostico.html");
    EXPECT_STREQ(customer::customer_page_file("/descargas"), "descargas.html");
    EXPECT_STREQ(customer::customer_page_file("/assets/customer.js"), "assets/customer.js");
    EXPECT_STREQ(customer::customer_page_file("/assets/customer.css"), "assets/customer.css");
    for (const char* path : {"/diagnostico/", "/diagnostico.html", "/assets/console.js", "/",
                             "/descargas/x", "/assets/customer.js/.."}) {
        EXPECT_EQ(customer::customer_page_file(path), nullptr) << path;
    }
}

}  // namespace

namespace {

// A directory of downloads in the test's temporary directory, removed afterwards.
class DownloadDirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     ("vatreluxino-downloads-" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }
    void Write(const std::string& name, const std::string& bytes) {
        std::ofstream out(directory_ / name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static std::string Sha256(const std::string& bytes) {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size());
        static const char kHex[] = "0123456789abcdef";
        std::string text;
        for (unsigned char byte : digest) {
            text += kHex[byte >> 4];
            text += kHex[byte & 15];
        }
        return text;
    }
    std::filesystem::path directory_;
};

TEST_F(DownloadDirectoryTest, OnlyMatchingBytesAreListedAndRead) {
    const std::string zip = "PK zip bytes";
    Write("Vatreluxino-1.0.0-windows-x64.zip", zip);
    Write("changed.zip", "before");
    Write("SHA256SUMS", Sha256(zip) + "  Vatreluxino-1.0.0-windows-x64.zip\n" + Sha256("before") +
                            "  changed.zip\n" + Sha256("x") + "  missing.zip\n");
    customer::DownloadDirectory downloads(directory_.string());
    std::vector<customer::DownloadEntry> listed = downloads.list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "Vatreluxino-1.0.0-windows-x64.zip");
    EXPECT_EQ(listed[0].size, zip.size());
    EXPECT_EQ(listed[0].version, "1.0.0");
    std::string bytes;
    EXPECT_EQ(downloads.read("Vatreluxino-1.0.0-windows-x64.zip", bytes), DownloadRead::Ok);
    EXPECT_EQ(bytes, zip);

    // Same size, other bytes: the digest kept for the old file is not used.
    Write("changed.zip", "BEFORE");
    listed = downloads.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(downloads.read("changed.zip", bytes), DownloadRead::Mismatch);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(downloads.read("missing.zip", bytes), DownloadRead::Missing);
    EXPECT_EQ(downloads.read("unlisted.zip", bytes), DownloadRead::NotListed);
    EXPECT_EQ(downloads.read("../SHA256SUMS", bytes), DownloadRead::NotListed);
    EXPECT_EQ(downloads.read("SHA256SUMS", bytes), DownloadRead::NotListed);
}

TEST_F(DownloadDirectoryTest, NoDirectoryOffersNothing) {
    customer::DownloadDirectory none("");
    EXPECT_TRUE(none.list().empty());
    std::string bytes;
    EXPECT_EQ(none.read("anything.zip", bytes), DownloadRead::NotListed);
    customer::DownloadDirectory without_sums(directory_.string());
    Write("a.zip", "a");
    EXPECT_TRUE(without_sums.list().empty());
}

}  // namespace
