// Load client of the case service benchmark: N threads post submissions to 127.0.0.1 for a
// fixed time, each over a new TCP connection with a full TLS handshake (no session
// resumption, no keep-alive), as every run of the agent does. The same client measures the
// service and the ceiling that stands beside it.
//
//   post_load --port P --ca FILE --codes FILE --scan FILE --connections N --seconds S
//
// codes: case codes, one a line; the n-th request of a thread uses the next code in turn.
// scan: a report holding the scan identifier QRT-000...0 (32 zeros), replaced per request by
// a unique one. Prints one JSON line: requests, statuses, errors, seconds, latency
// percentiles (from the start of the connection to the end of the answer) in milliseconds, and
// the client's own CPU seconds (user and system) while it sent them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char kZeroScanId[] = "QRT-00000000000000000000000000000000";

struct Options {
    int port = 0;
    std::string ca;
    std::string codes;
    std::string scan;
    int connections = 64;
    double seconds = 10;
};

struct ThreadResult {
    std::vector<double> latencies_ms;
    std::map<int, uint64_t> statuses;
    uint64_t errors = 0;
};

struct Fd {
    int value = -1;
    explicit Fd(int v) : value(v) {}
    ~Fd() {
        if (value >= 0) close(value);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Builds the body of one request: the agent's payload for the code and the report with the
// given scan identifier.
std::string payload(const std::string& code, const std::string& head, const std::string& scan_id,
                    const std::string& tail) {
    std::string body;
    body.reserve(head.size() + tail.size() + 300);
    body += "{\"action\":\"case_submit\",\"case_id\":\"";
    body += code.substr(0, 22);
    body += "\",\"access_token\":\"";
    body += code.substr(23);
    body += "\",\"consent\":true,\"scan\":";
    body += head;
    body += scan_id;
    body += tail;
    body += "}";
    return body;
}

// One request on a new connection; returns the HTTP status, or 0 when none was read.
int post_once(SSL_CTX* ctx, int port, const std::string& body) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.value < 0) return 0;
    int one = 1;
    setsockopt(fd.value, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{30, 0};
    setsockopt(fd.value, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd.value, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.value, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    if (!ssl) return 0;
    SSL_set_fd(ssl.get(), fd.value);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    SSL_set1_host(ssl.get(), "localhost");
    if (SSL_connect(ssl.get()) != 1) {
        ERR_clear_error();
        return 0;
    }
    std::string request =
        "POST /api/engine HTTP/1.1\r\nHost: localhost\r\n"
        "User-Agent: post_load\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < request.size()) {
        int n =
            SSL_write(ssl.get(), request.data() + sent, static_cast<int>(request.size() - sent));
        if (n <= 0) {
            ERR_clear_error();
            return 0;
        }
        sent += static_cast<size_t>(n);
    }
    // The status line and headers, then the body by its length (or to the end).
    std::string answer;
    char buffer[4096];
    size_t header_end = std::string::npos;
    long long length = -1;
    for (;;) {
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) {
            ERR_clear_error();
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
            header_end = answer.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                std::string lower = answer.substr(0, header_end);
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                size_t at = lower.find("\r\ncontent-length:");
                if (at != std::string::npos) length = std::atoll(lower.c_str() + at + 17);
            }
        }
        if (header_end != std::string::npos && length >= 0 &&
            answer.size() >= header_end + 4 + static_cast<size_t>(length)) {
            break;
        }
    }
    SSL_shutdown(ssl.get());
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 12) return 0;
    return std::atoi(answer.c_str() + 9);
}

void usage() {
    std::fprintf(stderr,
                 "usage: post_load --port P --ca FILE --codes FILE --scan FILE "
                 "[--connections N] [--seconds S]\n");
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--port") {
            options.port = std::atoi(value.c_str());
        } else if (name == "--ca") {
            options.ca = value;
        } else if (name == "--codes") {
            options.codes = value;
        } else if (name == "--scan") {
            options.scan = value;
        } else if (name == "--connections") {
            options.connections = std::atoi(value.c_str());
        } else if (name == "--seconds") {
            options.seconds = std::atof(value.c_str());
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && options.port > 0 && !options.ca.empty() && !options.codes.empty() &&
           !options.scan.empty() && options.connections > 0 && options.seconds > 0;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    std::string codes_text;
    std::string scan;
    if (!read_file(options.codes, codes_text) || !read_file(options.scan, scan)) {
        std::fprintf(stderr, "post_load: cannot read the codes or the report\n");
        return 2;
    }
    std::vector<std::string> codes;
    std::istringstream lines(codes_text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() == 87) codes.push_back(line);
    }
    size_t at = scan.find(kZeroScanId);
    if (codes.empty() || at == std::string::npos) {
        std::fprintf(stderr, "post_load: no case code, or no QRT-000...0 scan identifier\n");
        return 2;
    }
    std::string head = scan.substr(0, at);
    std::string tail = scan.substr(at + std::strlen(kZeroScanId));

    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), options.ca.c_str(), nullptr) != 1) {
        std::fprintf(stderr, "post_load: cannot load the CA file\n");
        return 2;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Every connection makes a full handshake, as a new agent process does.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);

    std::atomic<uint64_t> next_id{0};
    // Scan identifiers differ between runs of the client on one database.
    const uint64_t run = static_cast<uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count() & 0xFFFFFFFFFFFF);
    const double cpu_before = cpu_seconds();
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.seconds));
    std::vector<ThreadResult> results(static_cast<size_t>(options.connections));
    std::vector<std::thread> threads;
    for (int t = 0; t < options.connections; ++t) {
        threads.emplace_back([&, t] {
            ThreadResult& mine = results[static_cast<size_t>(t)];
            while (Clock::now() < deadline) {
                uint64_t n = next_id.fetch_add(1);
                char id[40];
                std::snprintf(id, sizeof id, "QRT-%012llX%020llX",
                              static_cast<unsigned long long>(run),
                              static_cast<unsigned long long>(n));
                std::string body = payload(codes[n % codes.size()], head, id, tail);
                auto begun = Clock::now();
                int status = post_once(ctx.get(), options.port, body);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
                if (status == 0) {
                    ++mine.errors;
                } else {
                    ++mine.statuses[status];
                    mine.latencies_ms.push_back(ms);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = cpu_seconds() - cpu_before;

    std::vector<double> latencies;
    std::map<int, uint64_t> statuses;
    uint64_t errors = 0;
    for (const auto& result : results) {
        latencies.insert(latencies.end(), result.latencies_ms.begin(), result.latencies_ms.end());
        for (const auto& [status, count] : result.statuses) statuses[status] += count;
        errors += result.errors;
    }
    std::sort(latencies.begin(), latencies.end());
    std::string status_text;
    for (const auto& [status, count] : statuses) {
        if (!status_text.empty()) status_text += ",";
        status_text += "\"" + std::to_string(status) + "\":" + std::to_string(count);
    }
    std::printf(
        "{\"requests\":%zu,\"statuses\":{%s},\"errors\":%llu,\"seconds\":%.3f,"
        "\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"max_ms\":%.2f,\"cpu_seconds\":%.3f}\n",
        latencies.size(), status_text.c_str(), static_cast<unsigned long long>(errors), seconds,
        percentile(latencies, 0.50), percentile(latencies, 0.99),
        latencies.empty() ? 0.0 : latencies.back(), cpu);
    return 0;
}
