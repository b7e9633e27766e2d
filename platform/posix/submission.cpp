// POSIX back end: the hand-over section (a sealed memfd) and the HTTPS request (libcurl,
// loaded at run time by the submit worker only).
#include "platform/submission.h"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/posix/run_time_library.h"
#include "platform/posix/unique_fd.h"
#include "platform/system_info.h"

struct HandoverSection {
    UniqueFd memfd;
    UniqueFd read_only;  // the descriptor the worker keeps
    char* view = nullptr;
};

void HandoverSectionRelease::operator()(HandoverSection* section) const {
    if (section->view != nullptr) {
        volatile char* bytes = section->view;
        for (size_t i = 0; i < kHandoverSectionBytes; ++i) bytes[i] = 0;
        ::munmap(section->view, kHandoverSectionBytes);
    }
    delete section;
}

HandoverSectionHandle create_handover_section() {
    HandoverSectionHandle section(new HandoverSection);
    section->memfd.reset(::memfd_create("vatreluxino-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!section->memfd.valid() || ::ftruncate(section->memfd.get(), kHandoverSectionBytes) != 0) {
        return nullptr;
    }
    void* view = ::mmap(nullptr, kHandoverSectionBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                        section->memfd.get(), 0);
    if (view == MAP_FAILED) return nullptr;
    section->view = static_cast<char*>(view);
    return section;
}

char* section_view(HandoverSection& section) { return section.view; }

std::optional<uint64_t> hand_over_section(HandoverSection& section) {
    // No new writable mapping, no write and no resize from here on; the parent's own view
    // stays writable so that it can be zero-filled at the end.
    if (::fcntl(section.memfd.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
        return std::nullopt;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(section.memfd.get());
    section.read_only.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!section.read_only.valid()) return std::nullopt;
    return static_cast<uint64_t>(section.read_only.get());
}

struct ReceivedSection {
    UniqueFd fd;
    const char* view = nullptr;
};

void ReceivedSectionRelease::operator()(ReceivedSection* section) const {
    if (section->view != nullptr) ::munmap(const_cast<char*>(section->view), kHandoverSectionBytes);
    delete section;
}

ReceivedSectionHandle map_received_section(uint64_t handle_value) {
    if (handle_value > static_cast<uint64_t>(INT_MAX)) return nullptr;
    ReceivedSectionHandle section(new ReceivedSection);
    section->fd.reset(static_cast<int>(handle_value));
    // Only a whole section is mapped: a shorter file would fault past its end.
    struct stat info {};
    if (::fstat(section->fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) != kHandoverSectionBytes) {
        return nullptr;
    }
    void* view = ::mmap(nullptr, kHandoverSectionBytes, PROT_READ, MAP_SHARED, section->fd.get(), 0);
    if (view == MAP_FAILED) return nullptr;
    section->view = static_cast<const char*>(view);
    return section;
}

std::string_view received_bytes(const ReceivedSection& section) {
    return std::string_view(section.view, kHandoverSectionBytes);
}

namespace {

struct CurlLibrary {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

// Loaded once, by the submit worker only: every other process starts without it.
const CurlLibrary* curl_library() {
    static CurlLibrary table{};
    static const bool loaded = [] {
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return false;
        const bool complete = resolve(library, "curl_easy_init", table.easy_init) &&
               resolve(library, "curl_easy_setopt", table.easy_setopt) &&
               resolve(library, "curl_easy_perform", table.easy_perform) &&
               resolve(library, "curl_easy_getinfo", table.easy_getinfo) &&
               resolve(library, "curl_easy_cleanup", table.easy_cleanup) &&
               resolve(library, "curl_slist_append", table.slist_append) &&
               resolve(library, "curl_slist_free_all", table.slist_free_all);
        if (!complete) ::dlclose(library);
        return complete;
    }();
    return loaded ? &table : nullptr;
}

// Per-step time-outs on top of curl's connect and total limits: at most 5000 ms without upload
// progress once connected, at most 8000 ms without a response byte once the body is sent.
constexpr uint64_t kSendStallMs = 5000;
constexpr uint64_t kReceiveStallMs = 8000;

struct Progress {
    const CurlLibrary* curl = nullptr;
    CURL* easy = nullptr;
    bool response_started = false;
    curl_off_t last_sent = -1;
    uint64_t last_send_progress_ms = 0;
    uint64_t upload_done_ms = 0;
};

int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t uploaded) {
    auto* progress = static_cast<Progress*>(data);
    if (progress->response_started) return 0;
    curl_off_t connected_us = 0;
    progress->curl->easy_getinfo(progress->easy, CURLINFO_PRETRANSFER_TIME_T, &connected_us);
    if (connected_us == 0) return 0;  // still resolving, connecting or shaking hands
    const uint64_t now = tick_count_ms();
    if (upload_total > 0 && uploaded >= upload_total) {
        if (progress->upload_done_ms == 0) progress->upload_done_ms = now;
        return now - progress->upload_done_ms > kReceiveStallMs ? 1 : 0;
    }
    if (uploaded != progress->last_sent) {
        progress->last_sent = uploaded;
        progress->last_send_progress_ms = now;
    }
    return now - progress->last_send_progress_ms > kSendStallMs ? 1 : 0;
}

size_t on_header(char*, size_t size, size_t count, void* data) {
    static_cast<Progress*>(data)->response_started = true;
    return size * count;
}

// The answer's body is never looked at.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

PostOutcome post_payload(std::string_view payload) {
    PostOutcome outcome;
    if (payload.empty() || payload.size() >= kHandoverSectionBytes) return outcome;
    const CurlLibrary* curl = curl_library();
    if (curl == nullptr) {
        outcome.result_number = CURLE_FAILED_INIT;
        return outcome;
    }
    CURL* easy = curl->easy_init();
    if (easy == nullptr) {
        outcome.result_number = CURLE_FAILED_INIT;
        return outcome;
    }
    // Exactly one added header; the empty ones keep curl from adding its own.
    curl_slist* headers = nullptr;
    for (const char* header : {"Content-Type: application/json", "Expect:", "Accept:"}) {
        if (curl_slist* more = curl->slist_append(headers, header)) headers = more;
    }
    const std::string url = std::string("https://") + kCaseService.host + ":" +
                            std::to_string(kCaseService.port) + "/api/engine";
    Progress progress;
    progress.curl = curl;
    progress.easy = easy;
    auto set = curl->easy_setopt;
    set(easy, CURLOPT_URL, url.c_str());
    set(easy, CURLOPT_USERAGENT, "Vatreluxino/0.1.4");
    set(easy, CURLOPT_HTTPHEADER, headers);
    set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    set(easy, CURLOPT_POSTFIELDS, payload.data());
    set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(easy, CURLOPT_PROTOCOLS_STR, "https");
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(easy, CURLOPT_FOLLOWLOCATION, 0L);
    set(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2 | CURL_SSLVERSION_MAX_DEFAULT));
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    set(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
    set(easy, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    set(easy, CURLOPT_NOSIGNAL, 1L);
    set(easy, CURLOPT_QUICK_EXIT, 1L);
    set(easy, CURLOPT_CONNECTTIMEOUT_MS, 6000L);
    set(easy, CURLOPT_TIMEOUT_MS, 19000L);
    set(easy, CURLOPT_NOPROGRESS, 0L);
    set(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(easy, CURLOPT_XFERINFODATA, &progress);
    set(easy, CURLOPT_HEADERFUNCTION, on_header);
    set(easy, CURLOPT_HEADERDATA, &progress);
    set(easy, CURLOPT_WRITEFUNCTION, discard_body);
    const std::string_view extra_ca = kCaseService.extra_ca_pem;
    if (!extra_ca.empty()) {
        curl_blob blob{const_cast<char*>(extra_ca.data()), extra_ca.size(), CURL_BLOB_NOCOPY};
        set(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    const CURLcode result = curl->easy_perform(easy);
    if (result == CURLE_OK) {
        long status = 0;
        curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        outcome.accepted = status == 201;
        if (!outcome.accepted && status != 0) outcome.result_number = 80000 + static_cast<uint32_t>(status);
    } else {
        outcome.result_number = static_cast<uint32_t>(result);
    }
    curl->easy_cleanup(easy);
    curl->slist_free_all(headers);
    return outcome;
}
