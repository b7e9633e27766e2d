#include "service/http/tls.h"

#include <openssl/ssl.h>

namespace http {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> make_tls_context(const std::string& certificate,
                                               const std::string& key, std::string& error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // TLS 1.2 with AEAD suites only (no CBC, no SHA-1 MAC); ECDHE first, DHE for the
    // Windows versions whose TLS 1.2 has no ECDHE with an RSA certificate and GCM. TLS 1.3
    // has only AEAD suites and keeps OpenSSL's own list.
    SSL_CTX_set_cipher_list(context->native_handle(),
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                            "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384");
    SSL_CTX_set_dh_auto(context->native_handle(), 1);
    SSL_CTX_set_options(context->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    // No session resumption: an agent opens one connection per submission and never comes
    // back with a session, and the console's browser keeps its connection alive. Without a
    // cache and tickets a handshake neither encrypts a ticket nor walks a session table, and
    // no ticket key sits in memory to weaken forward secrecy.
    SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context->native_handle(), 0);
    boost::system::error_code ec;
    context->use_certificate_chain_file(certificate, ec);
    if (ec) {
        error = "cannot use the certificate " + certificate + ": " + ec.message();
        return nullptr;
    }
    context->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
        error = "cannot use the key " + key + ": " + ec.message();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        error = "the key does not belong to the certificate";
        return nullptr;
    }
    return context;
}

bool TlsFiles::load(std::string& error) {
    auto context = make_tls_context(certificate_, key_, error);
    if (!context) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = std::move(context);
    return true;
}

std::shared_ptr<boost::asio::ssl::context> TlsFiles::current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return context_;
}

}  // namespace http
