// Raw request bytes through Beast's HTTP parser into the intake decision of /api/engine, as
// the service does behind its socket (same header and body limits). A request is accepted only
// when its head is the agent's and its body is exactly the agent's envelope around a scan; the
// stored bytes are then the exact slice of the scan; a body over the limit is never read. The
// decision also runs on the raw input as a body, so that the JSON checks see every input.
#include <boost/beast/http.hpp>
#include <string>

#include "fuzz/fuzz_support.h"
#include "service/cases/credentials.h"
#include "service/http/routes.h"
#include "service/intake/intake.h"

namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kPrefix = 163;  // the envelope before the scan

// The intake's row of the service's route table, beside a prefix of the same listener.
const http::RouteTable& intake_routes() {
    static const http::RouteTable table({
        {"POST", "/api/engine", [](const http::HttpHead&) { return http::answer_now({}); },
         "engine", http::kIntakeListener, nullptr},
        {"GET", "/descargas/*", [](const http::HttpHead&) { return http::answer_now({}); },
         "download", http::kIntakeListener, nullptr},
    });
    return table;
}

void check_body(const std::string& body) {
    const intake::BodyDecision decision =
        intake::decide_body(body, intake::ReportSchema::builtin());
    if (decision.refusal) {
        require(outcome_info(*decision.refusal).status >= 400, "a refused body is never 2xx");
        return;
    }
    require(body.size() > kPrefix + 1, "an accepted body holds the envelope");
    require(body.compare(0, 35, "{\"action\":\"case_submit\",\"case_id\":\"") == 0,
            "an accepted body begins with the envelope");
    const store::ReportRecord& report = decision.submission.report;
    require(report.scan_bytes == body.substr(kPrefix, body.size() - kPrefix - 1),
            "the stored bytes are the scan's slice of the body");
    require(report.scan_sha256 == cases::sha256(report.scan_bytes),
            "the hash is of the stored bytes");
    require(decision.submission.case_id == body.substr(35, 22), "the case id is the envelope's");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cases::initialise_credentials();
    intake::ReportSchema::builtin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_body(input);

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(8192);
    parser.body_limit(intake::kMaxBodyBytes);
    parser.eager(false);
    boost::beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(input), ec);
    if (ec == bhttp::error::need_more || !parser.is_header_done()) return 0;
    if (ec) return 0;  // a malformed head is answered 400, 413 or 431 and never reaches intake

    // The method and path are the route table's, as in the service.
    const auto& request = parser.get();
    const http::RouteTable::Match match = intake_routes().match(
        http::kIntakeListener, std::string(request.method_string()), std::string(request.target()));
    // The path alone is routed: a query is the handler's.
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    if (!match.route) {
        require(request.method_string() != "POST" || path != "/api/engine",
                "POST /api/engine has its route");
        return 0;
    }
    // Another route of the listener (a download) is its own handler's.
    if (match.route->metrics_name != "engine") return 0;
    require(request.method_string() == "POST" && path == "/api/engine",
            "only POST /api/engine reaches the intake");
    intake::RequestHead head;
    if (request.count(bhttp::field::content_type)) {
        head.content_type = std::string(request[bhttp::field::content_type]);
    }
    if (const auto length = parser.content_length()) head.content_length = *length;
    head.transfer_encoding = request.count(bhttp::field::transfer_encoding) > 0;
    const std::optional<intake::Outcome> refusal = intake::check_engine_head(head);
    if (refusal) {
        require(outcome_info(*refusal).status >= 400, "a refused head is never 2xx");
        return 0;
    }
    require(head.content_length && *head.content_length <= intake::kMaxBodyBytes &&
                !head.transfer_encoding,
            "only a body with a Content-Length within the limit is read");

    parser.body_limit(*head.content_length);
    while (!ec && !parser.is_done() && used < input.size()) {
        used += parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
    }
    if (ec || !parser.is_done()) return 0;
    require(request.body().size() == *head.content_length, "the body is Content-Length bytes");
    check_body(request.body());
    return 0;
}
