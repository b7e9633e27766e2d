// The TLS context of the HTTPS listeners: TLS 1.2 with AEAD suites only, and 1.3; the
// certificate chain and key from files, read again on SIGHUP (a renewed certificate needs no
// restart; connections keep the context they started with).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

namespace http {

// The context for a certificate chain and its key; nullptr with a reason in error.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& certificate,
                                                            const std::string& key,
                                                            std::string& error);

class TlsFiles {
  public:
    TlsFiles(std::string certificate, std::string key)
        : certificate_(std::move(certificate)), key_(std::move(key)) {}
    // Reads the files; false with a reason when they cannot be used (the context in use, if
    // any, is kept).
    bool load(std::string& error);
    // The context new connections take.
    std::shared_ptr<boost::asio::ssl::context> current();

  private:
    const std::string certificate_;
    const std::string key_;
    std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace http
