/*
 * Serves the customer's pages, the list of downloads and the downloads themselves from one worker
 * thread. page, list and download only wrap the reading into a Work and give it to queued, whose
 * handler puts it on worker_'s queue together with its Respond. run takes the jobs from there one
 * at a time, does the reading and answers. The handlers and the worker share that queue under
 * worker_.mutex(), while settings_ stays constant after construction. Both ways out, the worker's
 * answer and the immediate 503, pass through with_headers.
 */
#include "service/customer/files.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "service/http/replies.h"

namespace customer {

using http::HeadDecision;
using http::HttpResponse;

namespace {

// The customer's pages are small; a larger file is not a page of ours.
constexpr uint64_t kMaxPageBytes = 4 << 20;

struct PageFile {
    std::string_view path;
    const char* file;
    const char* type;
};
// Read by customer_page_file and read_page. The name of the opened file comes from this table and
// not from the request, so a request path cannot name another file. A page routed in
// customer_routes but absent here is answered with 404.
constexpr PageFile kPages[] = {
    {"/diagnostico", "diagnostico.html", "text/html; charset=utf-8"},
    {"/descargas", "descargas.html", "text/html; charset=utf-8"},
    {"/assets/customer.js", "assets/customer.js", "text/javascript; charset=utf-8"},
    {"/assets/customer.css", "assets/customer.css", "text/css; charset=utf-8"},
};

// Said in words, for a person who opened the address in a browser.
HttpResponse page_missing() {
    HttpResponse response;
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body =
        "Esta página no está disponible todavía en este servicio: sus páginas no están "
        "instaladas.\n"
        "This page is not available on this service yet: its pages are not installed "
        "(scripts/build-viewer.sh builds them into the directory of --console-assets).\n";
    return response;
}

}  // namespace

const char* customer_page_file(std::string_view path) {
    for (const PageFile& page : kPages) {
        if (page.path == path) return page.file;
    }
    return nullptr;
}

// settings_ must stay declared before downloads_, which is built from it. The thread starts in the
// body, once the members that run uses exist.
CustomerFiles::CustomerFiles(CustomerFilesSettings settings)
    : settings_(std::move(settings)), downloads_(settings_.downloads) {
    worker_.start([this] { run(); });
}

CustomerFiles::~CustomerFiles() {
    stop();
}

void CustomerFiles::stop() {
    worker_.stop();
}

// Returns only when the queue is empty: stopping ends the wait, but jobs still queued are taken
// first.
void CustomerFiles::run() {
    while (true) {
        std::pair<Work, http::Respond> job;
        {
            std::unique_lock lock(worker_.mutex());
            worker_.wake().wait(lock,
                                [this] { return worker_.stopping() || !worker_.queue().empty(); });
            if (worker_.queue().empty()) return;
            job = std::move(worker_.queue().front());
            worker_.queue().pop_front();
        }
        // Runs outside the lock, so that a slow read or hash does not block the handlers that want
        // to queue.
        job.second(with_headers(job.first()));
    }
}

HeadDecision CustomerFiles::queued(Work work) {
    return http::without_body(
        [this, work = std::move(work)](http::HttpRequest, http::Respond respond) {
            {
                std::lock_guard lock(worker_.mutex());
                if (!worker_.stopping() && worker_.queue().size() < kMaxQueued) {
                    // work is copied, as the handler's captures are const. respond is moved only
                    // when there is room, so it is still usable for the 503 below.
                    worker_.queue().emplace_back(work, std::move(respond));
                    worker_.wake().notify_one();
                    return;
                }
            }
            respond(with_headers(http::retry_after(http::error(503, "busy"), 1)));
        });
}

HttpResponse CustomerFiles::with_headers(HttpResponse response) const {
    for (const auto& header : settings_.headers) response.headers.push_back(header);
    return response;
}

HeadDecision CustomerFiles::page(const http::HttpHead& head) {
    // The path is copied because the job runs on the worker later, when head may be gone.
    return queued([this, path = head.path()] { return read_page(path); });
}

HeadDecision CustomerFiles::list(const http::HttpHead&) {
    return queued([this] {
        nlohmann::json files = nlohmann::json::array();
        for (const DownloadEntry& entry : downloads_.list()) {
            files.push_back({{"name", entry.name},
                             {"size", entry.size},
                             {"sha256", entry.sha256},
                             {"version", entry.version ? nlohmann::json(*entry.version)
                                                       : nlohmann::json(nullptr)}});
        }
        return http::answer(200, nlohmann::json{{"files", std::move(files)}});
    });
}

HeadDecision CustomerFiles::download(const http::HttpHead& head) {
    return queued([this, path = head.path()] { return read_download(path); });
}

HttpResponse CustomerFiles::read_page(const std::string& path) const {
    const PageFile* page = nullptr;
    for (const PageFile& candidate : kPages) {
        if (candidate.path == path) page = &candidate;
    }
    if (!page || settings_.pages.empty()) return page_missing();
    std::ifstream in(settings_.pages + "/" + page->file, std::ios::binary);
    if (!in) return page_missing();
    std::string bytes;
    char buffer[65536];
    // The last read usually comes up short and fails, yet its bytes count: a file of 100000 bytes
    // gives 65536, then 34464 with a failed read, then 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<size_t>(in.gcount()));
        if (bytes.size() > kMaxPageBytes) return page_missing();
    }
    // The loop ends alike at the end of the file and on a read error; only the latter sets bad(),
    // and a page cut short must not be sent.
    if (in.bad()) return page_missing();
    HttpResponse response;
    response.content_type = page->type;
    response.body = std::move(bytes);
    // A page file may be kept, but asked for again before it is used.
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

HttpResponse CustomerFiles::read_download(const std::string& path) {
    constexpr std::string_view kPrefix = "/descargas/";
    // The prefix has 11 characters, so "/descargas/a.zip" gives "a.zip". The min keeps substr from
    // throwing on a shorter path, which the comparison below then refuses before anything is read.
    const std::string name = path.substr(std::min(path.size(), kPrefix.size()));
    std::string bytes;
    if (path.compare(0, kPrefix.size(), kPrefix) != 0 ||
        downloads_.read(name, bytes) != DownloadRead::Ok) {
        return http::error(404, "not_found");
    }
    HttpResponse response;
    response.content_type = "application/octet-stream";
    response.body = std::move(bytes);
    // plain_download_name leaves nothing that needs quoting.
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return response;
}

}  // namespace customer
