#include "service/http/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "service/http/connection_counter.h"
#include "service/http/log.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
// Holds what is written until it is lifted or the socket closes, so that an answer, the
// close_notify after it and the end of the connection leave in one segment.
using TcpCork = net::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;

bool Transport::trusted(const IpAddress& peer) const {
    for (const IpAddress& proxy : trusted_proxies) {
        if (proxy == peer) return true;
    }
    return false;
}

namespace {

std::string text_of(beast::string_view view) {
    return std::string(view.data(), view.size());
}

// The peer's address as the limits read it (an IPv4-mapped address as IPv4).
IpAddress ip_of(const net::ip::address& address) {
    return parse_ip(address.to_string()).value_or(IpAddress{});
}

// ---- one connection --------------------------------------------------------------------------

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  public:
    Session(Transport& transport, const ListenerSpec& spec, Stream stream,
            std::shared_ptr<ssl::context> tls, const IpAddress& peer, ConnectionSlot slot)
        : transport_(transport),
          spec_(spec),
          tls_(std::move(tls)),
          stream_(std::move(stream)),
          peer_(peer),
          peer_text_(ip_text(peer)),
          slot_(std::move(slot)) {}
    ~Session() { end_request(); }

    void start() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            wait_for_request();
        } else {
            beast::get_lowest_layer(stream_).expires_after(
                std::chrono::seconds(transport_.limits.header_timeout_s));
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec) self->wait_for_request();
                                    });
        }
    }

  private:
    // Idle until the first bytes of a request come (or are already buffered).
    void wait_for_request() {
        if (buffer_.size() > 0) return read_head();
        beast::get_lowest_layer(stream_).expires_after(
            std::chrono::seconds(transport_.limits.idle_timeout_s));
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) return;  // closed by the client or idle too long
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    void read_head() {
        begin_request();
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(transport_.limits.max_header_bytes));
        parser_->body_limit(transport_.limits.max_body_bytes);
        beast::get_lowest_layer(stream_).expires_after(
            std::chrono::seconds(transport_.limits.header_timeout_s));
        bhttp::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    HttpHead head_of(const bhttp::request<bhttp::string_body>& request) const {
        HttpHead head;
        head.method = text_of(request.method_string());
        head.target = text_of(request.target());
        std::vector<std::string_view> forwarded;
        for (const auto& field : request) {
            head.fields.emplace_back(text_of(field.name_string()), text_of(field.value()));
            if (beast::iequals(field.name_string(), "X-Forwarded-For")) {
                forwarded.emplace_back(field.value().data(), field.value().size());
            }
        }
        if (const auto length = parser_->content_length()) head.content_length = *length;
        head.transfer_encoding = request.count(bhttp::field::transfer_encoding) > 0;
        head.client_address = forwarded_client(peer_, forwarded, transport_.trusted_proxies);
        head.address_key = address_key(head.client_address);
        head.tls = !std::is_same_v<Stream, beast::tcp_stream>;
        return head;
    }

    void on_head(beast::error_code ec) {
        if (ec == beast::error::timeout) return give_up(TransportFailure::Timeout);
        if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
            ec == net::ssl::error::stream_truncated) {
            return end_request();
        }
        if (ec == bhttp::error::header_limit)
            return refuse(TransportFailure::HeaderTooLarge, false);
        // The parser compares a Content-Length with the body limit as soon as it reads it.
        if (ec == bhttp::error::body_limit) return refuse(TransportFailure::BodyTooLarge, false);
        if (ec) return refuse(TransportFailure::Malformed, false);

        HttpHead head = head_of(parser_->get());
        method_ = head.method;
        // The path only: a query is never logged (it may carry what a client should not have
        // put into a URL).
        path_ = head.path().substr(0, 256);
        client_ = head.client_address;
        // A body that will not be read ends the connection after the answer.
        body_done_ = parser_->is_done();
        client_keep_alive_ = parser_->keep_alive();

        RouteTable::Match match = transport_.routes.match(spec_.serves, head.method, head.target);
        route_ = match.route ? match.route : match.same_path;
        route_name_ = route_ ? route_->metrics_name : "other";
        if (!match.route && match.same_path) {
            told(TransportFailure::MethodNotAllowed);
            HttpResponse refused = transport_.answers(TransportFailure::MethodNotAllowed);
            refused.headers.emplace_back("Allow", match.allow);
            return respond(std::move(refused));
        }
        if (!match.route) return refuse(TransportFailure::NotFound, true);
        head.params = std::move(match.args);

        HeadDecision decision = match.route->handler(head);
        if (decision.answer) return respond(std::move(*decision.answer));
        if (!decision.body_limit) {
            return dispatch(HttpRequest{std::move(head), {}}, std::move(decision.on_request));
        }
        head_ = std::move(head);
        on_request_ = std::move(decision.on_request);
        parser_->body_limit(*decision.body_limit);
        beast::get_lowest_layer(stream_).expires_after(
            std::chrono::seconds(transport_.limits.body_timeout_s));
        bhttp::async_read(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        // What the handler would have done with the body is dropped with it.
        RequestHandler on_request = std::move(on_request_);
        on_request_ = nullptr;
        if (ec) {
            const TransportFailure failure = ec == beast::error::timeout ? TransportFailure::Timeout
                                             : ec == bhttp::error::body_limit
                                                 ? TransportFailure::BodyTooLarge
                                                 : TransportFailure::Malformed;
            told(failure);
            if (failure == TransportFailure::Timeout) return give_up(failure);
            return refuse(failure, false);
        }
        HttpRequest request{std::move(head_), std::move(parser_->get().body())};
        parser_.reset();  // the body is the request's now
        body_done_ = true;
        dispatch(std::move(request), std::move(on_request));
    }

    // The handler answers when it can, from any thread; the answer comes back to this
    // connection's loop.
    void dispatch(HttpRequest request, RequestHandler on_request) {
        auto executor = stream_.get_executor();
        on_request(std::move(request),
                   [self = this->shared_from_this(), executor](HttpResponse response) {
                       net::post(executor, [self, response = std::move(response)]() mutable {
                           self->respond(std::move(response));
                       });
                   });
    }

    void told(TransportFailure failure) {
        if (route_ && route_->refused) route_->refused(failure);
    }

    void refuse(TransportFailure failure, bool may_keep_alive) {
        HttpResponse refused = transport_.answers(failure);
        refused.keep_alive = refused.keep_alive && may_keep_alive;
        respond(std::move(refused));
    }

    // The connection is dropped without an answer (a time-out): logged, not answered.
    void give_up(TransportFailure failure) {
        status_ = transport_.answers(failure).status;
        finish_log();
        end_request();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void respond(HttpResponse answer) {
        auto response = std::make_shared<bhttp::response<bhttp::string_body>>();
        response->version(11);
        response->result(answer.status);
        if (!answer.content_type.empty()) {
            response->set(bhttp::field::content_type, answer.content_type);
        }
        response->set(bhttp::field::cache_control, "no-store");
        for (const auto& [name, value] : spec_.every_answer) response->set(name, value);
        for (const auto& [name, value] : answer.headers) {
            if (beast::iequals(name, "Set-Cookie")) {
                response->insert(name, value);
            } else {
                response->set(name, value);
            }
        }
        const bool keep_alive =
            answer.keep_alive && body_done_ && client_keep_alive_ && !transport_.stopping.load();
        response->keep_alive(keep_alive);
        response->body() = std::move(answer.body);
        response->prepare_payload();
        // The answer to HEAD keeps its Content-Length and sends no body: a body would be read
        // as the start of the next answer on the connection.
        if (method_ == "HEAD") response->body().clear();
        status_ = answer.status;
        case_id_ = std::move(answer.case_id);
        response_ = response;
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            if (!keep_alive) set_cork(true);
        }
        beast::get_lowest_layer(stream_).expires_after(
            std::chrono::seconds(transport_.limits.write_timeout_s));
        bhttp::async_write(
            stream_, *response,
            [self = this->shared_from_this(), keep_alive](beast::error_code ec, size_t) {
                self->finish_log();
                self->end_request();
                self->response_.reset();
                if (ec) return;
                if (keep_alive) return self->wait_for_request();
                self->close();
            });
    }

    void close() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        } else {
            // When the whole request was read and nothing more has come, the client has sent
            // all it will before it reads the answer: the close_notify is sent and the
            // connection closed without waiting for the client's (closing with nothing
            // unread sends no reset). Otherwise the client may still be sending: the answer
            // goes out now, and the client's close_notify is waited for a while, so that the
            // answer is not reset under it.
            beast::error_code ec;
            const size_t unread = beast::get_lowest_layer(stream_).socket().available(ec);
            if (body_done_ && !ec && unread == 0 && buffer_.size() == 0) {
                SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
            } else {
                set_cork(false);
            }
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        }
    }

    void set_cork(bool on) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().set_option(TcpCork(on), ignored);
    }

    void begin_request() {
        if (!counted_) {
            counted_ = true;
            transport_.in_flight.fetch_add(1);
        }
        started_ = SteadyClock::now();
        method_.clear();
        path_.clear();
        case_id_.clear();
        route_ = nullptr;
        route_name_ = "other";
        client_ = peer_text_;
        on_request_ = nullptr;
        status_ = 0;
        body_done_ = false;
        client_keep_alive_ = false;
    }
    void end_request() {
        if (counted_) {
            counted_ = false;
            transport_.in_flight.fetch_sub(1);
        }
    }

    void finish_log() {
        if (!spec_.log_requests) return;
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - started_).count();
        transport_.metrics.record(route_name_, status_, seconds);
        nlohmann::json line = {{"address", client_},
                               {"method", method_},
                               {"path", path_},
                               {"status", status_},
                               {"duration_ms", std::round(seconds * 100000.0) / 100.0}};
        line["case_id"] = case_id_.empty() ? nlohmann::json(nullptr) : nlohmann::json(case_id_);
        log_line(std::move(line));
    }

    Transport& transport_;
    const ListenerSpec& spec_;
    std::shared_ptr<ssl::context> tls_;  // kept alive for the stream
    Stream stream_;
    const IpAddress peer_;
    const std::string peer_text_;
    ConnectionSlot slot_;  // this connection's place in its listener's caps
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::shared_ptr<bhttp::response<bhttp::string_body>> response_;
    // Between the head and the body: the head, and what the route's handler does with both.
    HttpHead head_;
    RequestHandler on_request_;
    const Route* route_ = nullptr;  // the route of the path, once known
    SteadyClock::time_point started_ = SteadyClock::now();
    std::string method_, path_, case_id_, client_, route_name_ = "other";
    unsigned status_ = 0;
    bool counted_ = false;
    bool body_done_ = false;
    bool client_keep_alive_ = false;
};

}  // namespace

// ---- network threads -------------------------------------------------------------------------

NetworkThreads::NetworkThreads(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
        // One thread runs each loop: Asio keeps the handlers it posts to itself off the locks.
        loops_.push_back(std::make_unique<net::io_context>(1));
        guards_.push_back(net::make_work_guard(*loops_.back()));
    }
}

void NetworkThreads::run() {
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
    loops_.front()->run();
    for (std::thread& thread : threads) thread.join();
}

void NetworkThreads::stop() {
    for (WorkGuard& guard : guards_) guard.reset();
    for (auto& loop : loops_) loop->stop();
}

// ---- listeners -------------------------------------------------------------------------------

Listener::Listener(NetworkThreads& threads, Transport& transport, ListenerState& state,
                   ListenerSpec spec)
    : transport_(transport), state_(state), spec_(std::move(spec)) {
    for (size_t i = 0; i < threads.count(); ++i) {
        acceptors_.push_back(std::make_unique<Acceptor>(threads.loop(i), i));
    }
}

bool Listener::open(const tcp::endpoint& endpoint, std::string& error) {
    beast::error_code ec;
    tcp::acceptor& first = acceptors_.front()->socket;
    first.open(endpoint.protocol(), ec);
    if (!ec) first.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) first.bind(endpoint, ec);
    if (!ec) first.listen(net::socket_base::max_listen_connections, ec);
    // Every other loop waits on the same listening socket through a descriptor of its own.
    for (size_t i = 1; i < acceptors_.size() && !ec; ++i) {
        const int copy = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            ec.assign(errno, boost::system::system_category());
            break;
        }
        acceptors_[i]->socket.assign(endpoint.protocol(), copy, ec);
        if (ec) ::close(copy);
    }
    if (ec) error = ec.message();
    return !ec;
}

unsigned short Listener::port() const {
    beast::error_code ec;
    return acceptors_.front()->socket.local_endpoint(ec).port();
}

// The listener's handlers hold it weakly: its acceptors belong to every loop, so it must go
// while all the loops are there, when its owner lets it go, and never with one loop's leftover
// handlers when the loops are taken down one after the other.
void Listener::on_loop(Acceptor& acceptor, void (Listener::*step)(Acceptor&)) {
    net::post(acceptor.socket.get_executor(), [weak = weak_from_this(), step, &acceptor] {
        if (const auto self = weak.lock()) (self.get()->*step)(acceptor);
    });
}

void Listener::on_each_loop(void (Listener::*step)(Acceptor&)) {
    for (const auto& acceptor : acceptors_) on_loop(*acceptor, step);
}

void Listener::accept() {
    on_each_loop(&Listener::accept);
}

void Listener::accept(Acceptor& acceptor) {
    // The connection's socket belongs to the accepting loop.
    acceptor.socket.async_accept(acceptor.peer, [weak = weak_from_this(), &acceptor](
                                                    beast::error_code ec, tcp::socket socket) {
        if (const auto self = weak.lock()) self->on_accept(acceptor, ec, std::move(socket));
    });
}

void Listener::stop() {
    on_each_loop(&Listener::close);
}

void Listener::close(Acceptor& acceptor) {
    beast::error_code ignored;
    acceptor.socket.close(ignored);
    acceptor.retry.cancel();
}

void Listener::on_accept(Acceptor& acceptor, beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.socket.is_open()) return;
    if (ec) {
        // Out of descriptors (or memory) the pending connection stays in the backlog and the
        // next accept fails at once: one acceptor waits and tries again, the others wait for
        // its success. Logged once per run of failures, counted each time.
        state_.accept_failures.fetch_add(1);
        const AcceptBackoff::Failure failure = backoff_.failed(acceptor.index);
        if (failure.began_run) {
            log_event("accept_failed", {{"listener", state_.name}, {"reason", ec.message()}});
        }
        if (!failure.retry_after) return;
        acceptor.retry.expires_after(*failure.retry_after);
        acceptor.retry.async_wait([weak = weak_from_this(), &acceptor](beast::error_code waited) {
            const auto self = weak.lock();
            if (self && !waited) self->accept(acceptor);
        });
        return;
    }
    if (backoff_.failing()) {
        const AcceptBackoff::Recovery recovery = backoff_.succeeded();
        if (recovery.ended_run) {
            log_event("accept_recovered",
                      {{"listener", state_.name}, {"failures", recovery.failures}});
        }
        for (const size_t parked : recovery.resume) on_loop(*acceptors_[parked], &Listener::accept);
    }
    admit(std::move(socket), acceptor.peer);
    accept(acceptor);
}

void Listener::admit(tcp::socket socket, const tcp::endpoint& peer) {
    beast::error_code ec;
    const IpAddress address = ip_of(peer.address());
    // A trusted proxy is not capped per address: every connection through it comes from it.
    ConnectionCounter::Refusal refusal = ConnectionCounter::Refusal::None;
    ConnectionSlot slot = state_.connections.admit(address_key(ip_text(address)),
                                                   transport_.trusted(address), &refusal);
    if (!slot) {
        (refusal == ConnectionCounter::Refusal::AddressFull ? state_.refused_address
                                                            : state_.refused_full)
            .fetch_add(1);
        socket.close(ec);
        return;
    }
    // Answers go out as they are written: a small answer on a kept-alive connection would
    // otherwise wait for the client's delayed acknowledgement of the one before.
    socket.set_option(tcp::no_delay(true), ec);
    // Accepted on the connection's own loop: its handlers all run there from the start.
    if (spec_.tls && transport_.tls) {
        auto context = transport_.tls->current();
        auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            transport_, spec_, beast::ssl_stream<beast::tcp_stream>(std::move(socket), *context),
            context, address, std::move(slot));
        session->start();
    } else {
        auto session = std::make_shared<Session<beast::tcp_stream>>(
            transport_, spec_, beast::tcp_stream(std::move(socket)), nullptr, address,
            std::move(slot));
        session->start();
    }
}

bool split_listen_address(const std::string& text, std::string& address, unsigned short& port) {
    std::string host, port_text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (host.empty() || port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(port_text);
    if (value > 65535) return false;
    address = host;
    port = static_cast<unsigned short>(value);
    return true;
}

bool parse_endpoint(const std::string& text, tcp::endpoint& endpoint) {
    std::string host;
    unsigned short port = 0;
    if (!split_listen_address(text, host, port)) return false;
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(host, ec);
    if (ec) return false;
    endpoint = tcp::endpoint(address, port);
    return true;
}

}  // namespace http
