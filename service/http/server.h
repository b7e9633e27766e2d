// The transport: listeners and their connections on Boost.Beast. One session object per
// connection, every read and write under a deadline; the head is read, the route table names
// the handler, the handler answers at once or sets the body limit before the body is read; the
// answer is written, logged and measured. Nothing here knows what a request means.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/http/accept_backoff.h"
#include "service/http/client_address.h"
#include "service/http/metrics.h"
#include "service/http/routes.h"
#include "service/http/tls.h"

namespace http {

struct TransportLimits {
    uint64_t max_header_bytes = 8192;
    // The largest body any route reads: a Content-Length over it is refused from the head.
    uint64_t max_body_bytes = 0;
    uint64_t idle_timeout_s = 15;
    uint64_t header_timeout_s = 10;
    uint64_t body_timeout_s = 20;
    uint64_t write_timeout_s = 10;
};

// What every connection of the service shares.
struct Transport {
    Transport(const RouteTable& routes, TransportLimits limits, TransportAnswers answers,
              std::vector<IpAddress> trusted_proxies, TlsFiles* tls)
        : routes(routes),
          limits(limits),
          answers(std::move(answers)),
          trusted_proxies(std::move(trusted_proxies)),
          tls(tls) {}
    bool trusted(const IpAddress& peer) const;

    const RouteTable& routes;
    const TransportLimits limits;
    const TransportAnswers answers;
    const std::vector<IpAddress> trusted_proxies;  // whose X-Forwarded-For is believed
    TlsFiles* const tls;                           // nullptr: plain HTTP behind a proxy
    RequestMetrics metrics;
    std::atomic<bool> stopping{false};  // no connection is kept alive any more
    std::atomic<int64_t> in_flight{0};  // requests begun and not yet answered
};

// The network threads: one event loop each. A connection belongs to one loop and all its
// handlers run on that loop's thread, without locks or hand-offs between threads. Each loop
// accepts its own connections from every listening socket, so that a loop busy with its
// connections leaves new ones to one that is free. The first loop also holds the signals and
// the drain timer. Other threads (the writer, the console's) post answers to a connection's
// loop.
class NetworkThreads {
  public:
    explicit NetworkThreads(unsigned count);
    boost::asio::io_context& first() { return *loops_.front(); }
    size_t count() const { return loops_.size(); }
    boost::asio::io_context& loop(size_t index) { return *loops_[index]; }
    // Runs every loop (the first on the calling thread) until stop().
    void run();
    void stop();

  private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<WorkGuard> guards_;
};

// What one listener serves and how.
struct ListenerSpec {
    unsigned serves = 0;  // ListenerKind bits: the routes it takes
    bool tls = true;
    // One log line and the request metrics per request (not for the metrics listener's
    // scrapes).
    bool log_requests = true;
    // On every answer (the console's security headers where it serves the console).
    std::vector<std::pair<std::string, std::string>> every_answer;
};

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // state: its connection caps and counts, which the metrics read.
    Listener(NetworkThreads& threads, Transport& transport, ListenerState& state,
             ListenerSpec spec);
    bool open(const boost::asio::ip::tcp::endpoint& endpoint, std::string& error);
    unsigned short port() const;
    // Starts accepting; stop() closes the listening socket (connections go on).
    void accept();
    void stop();

  private:
    // The listening socket as one loop sees it (the first opened it; the others hold a
    // duplicate of its descriptor), with that loop's timer for the wait after a failed accept.
    struct Acceptor {
        Acceptor(boost::asio::io_context& loop, size_t index)
            : socket(loop), retry(loop), index(index) {}
        boost::asio::ip::tcp::acceptor socket;
        boost::asio::steady_timer retry;
        const size_t index;                   // in acceptors_
        boost::asio::ip::tcp::endpoint peer;  // filled by each accept
    };
    // Runs step on the acceptor's own loop (on each acceptor's), while the listener is there.
    void on_loop(Acceptor& acceptor, void (Listener::*step)(Acceptor&));
    void on_each_loop(void (Listener::*step)(Acceptor&));
    void accept(Acceptor& acceptor);
    void close(Acceptor& acceptor);
    void on_accept(Acceptor& acceptor, boost::system::error_code ec,
                   boost::asio::ip::tcp::socket socket);
    void admit(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer);

    std::vector<std::unique_ptr<Acceptor>> acceptors_;  // one per loop, the first's own first
    // One wait for the socket, whichever loops fail: a run of failed accepts is tried again by
    // one acceptor at a time, logged when it begins and when it ends.
    AcceptBackoff backoff_;
    Transport& transport_;
    ListenerState& state_;
    const ListenerSpec spec_;
};

// "ADDR:PORT" or "[V6ADDR]:PORT" into its parts; false when it is neither.
bool split_listen_address(const std::string& text, std::string& address, unsigned short& port);
// The same with a numeric address, as an endpoint.
bool parse_endpoint(const std::string& text, boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace http
