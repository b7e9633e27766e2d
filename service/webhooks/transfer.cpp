#include "service/webhooks/transfer.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

namespace webhooks {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL, empty when it has none.
std::string part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
    std::unique_ptr<char, TextDeleter> text(raw);
    return text.get();
}

struct ParsedUrl {
    UrlHandle handle;
    std::string scheme, host, port, path, query;
};

std::optional<ParsedUrl> parse(const std::string& text) {
    ParsedUrl out{UrlHandle(curl_url()), {}, {}, {}, {}, {}};
    if (!out.handle || text.size() > 4096 ||
        curl_url_set(out.handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    out.scheme = part(out.handle.get(), CURLUPART_SCHEME);
    out.host = part(out.handle.get(), CURLUPART_HOST);
    out.port = part(out.handle.get(), CURLUPART_PORT);
    out.path = part(out.handle.get(), CURLUPART_PATH);
    out.query = part(out.handle.get(), CURLUPART_QUERY);
    if ((out.scheme != "https" && out.scheme != "http") || out.host.empty()) return std::nullopt;
    return out;
}

std::string masked(const ParsedUrl& url) {
    std::string out = url.scheme + "://" + url.host;
    if (!url.port.empty()) out += ":" + url.port;
    out += (url.path.empty() || url.path == "/") && url.query.empty() ? "/" : "/…";
    return out;
}

// The address literal a host names, brackets of IPv6 removed (and a zone refused).
std::optional<IpAddress> literal(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return http::parse_ip(host);
}

// One transfer in flight and what it keeps until it ends.
struct Transfer {
    uint64_t tag = 0;
    bool tls = false;
    const std::vector<Network>* allowed = nullptr;
    // What the easy handle points at outlives it: it is declared last, so it goes first.
    UrlHandle url;
    HeaderList headers;
    std::string body;
    EasyHandle easy;
    std::string answer;
    size_t answer_bytes = 0;
    bool answer_cut = false;
    bool refused_address = false;
    std::string refused_text;
};

curl_socket_t open_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(data);
    const auto ip = address_of(&address->addr, address->addrlen);
    if (purpose != CURLSOCKTYPE_IPCXN || !ip || !admitted(*ip, *transfer->allowed, transfer->tls)) {
        transfer->refused_address = true;
        if (ip) transfer->refused_text = http::ip_text(*ip);
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t take_answer(char* bytes, size_t size, size_t count, void* data) {
    auto* transfer = static_cast<Transfer*>(data);
    const size_t length = size * count;
    if (transfer->answer_bytes + length > kAnswerLimit) {
        transfer->answer_cut = true;
        return 0;  // ends the transfer; the status has been read already
    }
    transfer->answer_bytes += length;
    const size_t room = kKeptAnswer - std::min(kKeptAnswer, transfer->answer.size());
    transfer->answer.append(bytes, std::min(room, length));
    return length;
}

}  // namespace

UrlCheck check_url(const std::string& url, const std::vector<Network>& allowed) {
    UrlCheck out;
    const auto parsed = parse(url);
    if (!parsed) {
        out.error = "not an http or https URL with a host";
        out.code = "webhook_url_not_http";
        return out;
    }
    out.masked = masked(*parsed);
    const bool tls = parsed->scheme == "https";
    if (const auto address = literal(parsed->host)) {
        if (!admitted(*address, allowed, tls)) {
            out.error = tls ? "the address is internal and its network is not allowed"
                            : "plain http is allowed only to an allowed network";
            out.code = tls ? "webhook_url_internal" : "webhook_url_plain_http";
            return out;
        }
    } else if (parsed->host.front() == '[') {
        out.error = "not an http or https URL with a host";
        out.code = "webhook_url_not_http";
        return out;
    } else if (!tls && allowed.empty()) {
        out.error = "plain http is allowed only to an allowed network";
        out.code = "webhook_url_plain_http";
        return out;
    }
    out.ok = true;
    return out;
}

std::string masked_url(const std::string& url) {
    const auto parsed = parse(url);
    return parsed ? masked(*parsed) : "(unreadable URL)";
}

bool initialise_transfers() {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

struct Transfers::State {
    TransferSettings settings;
    MultiHandle multi{curl_multi_init()};
    std::map<CURL*, std::unique_ptr<Transfer>> running;
    std::vector<TransferResult> not_started;
};

Transfers::Transfers(TransferSettings settings) : state_(std::make_unique<State>()) {
    state_->settings = std::move(settings);
}

Transfers::~Transfers() {
    for (auto& [easy, transfer] : state_->running) {
        curl_multi_remove_handle(state_->multi.get(), easy);
    }
}

void Transfers::start(uint64_t tag, const OutboundRequest& request) {
    auto transfer = std::make_unique<Transfer>();
    transfer->tag = tag;
    transfer->allowed = &state_->settings.allowed;
    auto parsed = parse(request.url);
    transfer->easy.reset(curl_easy_init());
    if (!parsed || !transfer->easy || !state_->multi) {
        TransferResult result;
        result.tag = tag;
        result.error = parsed ? "cannot start a transfer" : "unreadable URL";
        state_->not_started.push_back(std::move(result));
        return;
    }
    transfer->tls = parsed->scheme == "https";
    transfer->url = std::move(parsed->handle);
    transfer->body = request.body;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    list = curl_slist_append(list, "Expect:");
    transfer->headers.reset(list);

    CURL* easy = transfer->easy.get();
    curl_easy_setopt(easy, CURLOPT_CURLU, transfer->url.get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, state_->settings.timeout_seconds);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "vatreluxino-cases");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer->body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, take_answer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    // A private CA is added to the file of roots; the system's hashed directory stays.
    if (!state_->settings.ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, state_->settings.ca_file.c_str());
    }
    if (curl_multi_add_handle(state_->multi.get(), easy) != CURLM_OK) {
        TransferResult result;
        result.tag = tag;
        result.error = "cannot start a transfer";
        state_->not_started.push_back(std::move(result));
        return;
    }
    state_->running.emplace(easy, std::move(transfer));
}

std::vector<TransferResult> Transfers::run(std::chrono::milliseconds wait) {
    std::vector<TransferResult> done = std::move(state_->not_started);
    state_->not_started.clear();
    CURLM* multi = state_->multi.get();
    if (!multi) return done;
    int running = 0;
    curl_multi_perform(multi, &running);
    if (done.empty()) {
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        curl_multi_perform(multi, &running);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        const auto found = state_->running.find(easy);
        if (found == state_->running.end()) continue;
        Transfer& transfer = *found->second;
        TransferResult result;
        result.tag = transfer.tag;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        const bool answered =
            code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.answer_cut);
        if (answered && status > 0) {
            result.status = status;
            result.answer = transfer.answer;
            curl_header* header = nullptr;
            if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
                header != nullptr) {
                result.retry_after = std::string(header->value).substr(0, 64);
            }
        } else if (transfer.refused_address) {
            result.refused_address = true;
            result.error = "address not admitted: " + transfer.refused_text;
        } else {
            result.error = curl_easy_strerror(code);
        }
        curl_multi_remove_handle(multi, easy);
        state_->running.erase(found);
        done.push_back(std::move(result));
    }
    return done;
}

void Transfers::wake() {
    if (state_->multi) curl_multi_wakeup(state_->multi.get());
}

size_t Transfers::in_flight() const {
    return state_->running.size();
}

}  // namespace webhooks
