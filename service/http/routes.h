// The one route table of the service: for every listener, which method and path go to which
// handler and under which name the metrics count them. A handler is asked about a request's
// head first; it answers at once, or says how much body to read and what to do with it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/message.h"
#include "service/http/path_pattern.h"

namespace http {

// Hands the answer to the connection; called once, from any thread.
using Respond = std::function<void(HttpResponse)>;
using RequestHandler = std::function<void(HttpRequest, Respond)>;

// What a handler decides from a request's head alone.
struct HeadDecision {
    std::optional<HttpResponse> answer;  // an answer now: the body is not read
    // Otherwise on_request gets the request: with its body, at most body_limit bytes, or,
    // without a body_limit, without reading the body (the connection then ends after the
    // answer unless the request had none).
    std::optional<uint64_t> body_limit;
    RequestHandler on_request;
};
HeadDecision answer_now(HttpResponse response);
HeadDecision read_body(uint64_t limit, RequestHandler on_request);
HeadDecision without_body(RequestHandler on_request);

using RouteHandler = std::function<HeadDecision(const HttpHead&)>;

// Why the transport answered or dropped a request itself.
enum class TransportFailure {
    NotFound,          // no route for the path on this listener
    MethodNotAllowed,  // the path's routes take other methods (Allow says which)
    HeaderTooLarge,
    BodyTooLarge,
    Malformed,
    Timeout,  // logged and counted, never answered: the connection is closed
};
// The transport's own answers, in the words of the service (serve.cpp binds them).
using TransportAnswers = std::function<HttpResponse(TransportFailure)>;

// The listeners a route is served on, as bits: one listener may serve several kinds.
enum ListenerKind : unsigned {
    kIntakeListener = 1,
    kConsoleListener = 2,
    kMetricsListener = 4,
    kRedirectListener = 8,  // plain HTTP: every request sent on to the public address
};

struct Route {
    std::string method;  // "GET", "POST", ...; "*": every method (the handler answers the rest)
    // The path (path_pattern.h): literal, with {name} parameters that the handler reads as
    // head.param("name"), or a prefix followed by '*' ("/*": every path not routed otherwise).
    PathPattern path;
    RouteHandler handler;
    std::string metrics_name;
    unsigned listeners = 0;  // ListenerKind bits
    // Told when the transport refuses a request for this route's path itself (another method,
    // a body that cannot be read); may be empty.
    std::function<void(TransportFailure)> refused;
};

class RouteTable {
  public:
    explicit RouteTable(std::vector<Route> routes);

    struct Match {
        const Route* route = nullptr;  // the route that takes the request
        // Without one: a route of the same path (another method), and the methods that path
        // takes ("GET, POST", for Allow); neither when no route has the path.
        const Route* same_path = nullptr;
        std::string allow;
        PathArgs args;  // the route's {name} parameters
    };
    // The target's path alone (the query is the handler's): exact paths first, in the table's
    // order (a path whose routes take other methods is refused: no prefix takes it); then
    // prefixes, the longest first.
    Match match(unsigned listener, std::string_view method, std::string_view target) const;

  private:
    std::vector<Route> routes_;
};

}  // namespace http
