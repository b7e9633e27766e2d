// The customer's files on the intake's listener: the pages /diagnostico and /descargas with
// their two assets (from the console's pages directory, built by viewer/build.mjs), the list
// of downloads and the downloads themselves. The files are read on a thread of their own, with
// a bounded queue, so that a crowd of downloads never holds up the agent's submissions on the
// network threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/customer/downloads.h"
#include "service/http/routes.h"
#include "service/http/worker_thread.h"

namespace customer {

// The page file a path of the intake's listener names ("diagnostico.html"), or nullptr.
const char* customer_page_file(std::string_view path);

struct CustomerFilesSettings {
    std::string pages;      // the console's pages directory (--console-assets)
    std::string downloads;  // --downloads; empty: none offered
    // On every answer of these routes: the console's security headers.
    std::vector<std::pair<std::string, std::string>> headers;
};

class CustomerFiles {
  public:
    explicit CustomerFiles(CustomerFilesSettings settings);
    ~CustomerFiles();
    CustomerFiles(const CustomerFiles&) = delete;
    CustomerFiles& operator=(const CustomerFiles&) = delete;

    // GET and HEAD of /diagnostico, /descargas, /assets/customer.js, /assets/customer.css.
    http::HeadDecision page(const http::HttpHead& head);
    // GET /api/customer/downloads.
    http::HeadDecision list(const http::HttpHead& head);
    // GET and HEAD of /descargas/<name>.
    http::HeadDecision download(const http::HttpHead& head);
    void stop();

  private:
    using Work = std::function<http::HttpResponse()>;
    http::HeadDecision queued(Work work);
    http::HttpResponse with_headers(http::HttpResponse response) const;
    http::HttpResponse read_page(const std::string& path) const;
    http::HttpResponse read_download(const std::string& path);
    void run();

    // Requests waiting for the files' thread; more get 503 at once.
    static constexpr size_t kMaxQueued = 64;
    const CustomerFilesSettings settings_;
    DownloadDirectory downloads_;
    // The files' thread and the requests waiting for it.
    http::WorkerThread<std::pair<Work, http::Respond>> worker_;
};

}  // namespace customer
