// What a handler sees of a request and gives back: plain records, no socket. The transport
// (http/server.cpp) fills the head, reads the body when the handler asks for it, and writes
// the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http/path_pattern.h"

namespace http {

struct HttpHead {
    std::string method;
    std::string target;  // as sent: the path and the query
    // Every field as received, in order (bounded by the header limit).
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<uint64_t> content_length;
    bool transfer_encoding = false;  // any Transfer-Encoding (chunked or other)
    // The client: the peer, or the address a trusted proxy forwarded; and that address as the
    // limits count it (an IPv6 /64 as one).
    std::string client_address;
    std::string address_key;
    bool tls = false;
    // The route's {name} parameters (path_pattern.h), set when the route table matched.
    PathArgs params;

    // The segment that stood for {name} in the route's path; empty without one.
    const std::string& param(std::string_view name) const { return params.param(name); }
    // The first field of this name (in any case), or nullopt.
    std::optional<std::string> field(std::string_view name) const;
    // The target up to the first '?', and what follows it.
    std::string path() const;
    std::string query() const;
};

struct HttpRequest {
    HttpHead head;
    std::string body;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type;  // none when empty
    std::string body;
    // Each replaces the transport's own field of that name (Cache-Control: no-store), except
    // Set-Cookie, which may come more than once.
    std::vector<std::pair<std::string, std::string>> headers;
    // False: the connection ends after this answer (a body left unread always ends it).
    bool keep_alive = true;
    // The case the request named, for the log line.
    std::string case_id;
};

}  // namespace http
