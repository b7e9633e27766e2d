// Windows back end: the hand-over section (an unnamed, inheritable paging-file section) and
// the HTTPS request (WinHTTP, loaded at run time by the submit worker only).
#include "platform/submission.h"

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "platform/win32/run_time_library.h"

struct HandoverSection {
    HANDLE mapping = nullptr;
    char* view = nullptr;
};

void HandoverSectionRelease::operator()(HandoverSection* section) const {
    if (section->view != nullptr) {
        volatile char* bytes = section->view;
        for (size_t i = 0; i < kHandoverSectionBytes; ++i) bytes[i] = 0;
        ::UnmapViewOfFile(section->view);
    }
    if (section->mapping != nullptr) ::CloseHandle(section->mapping);
    delete section;
}

HandoverSectionHandle create_handover_section() {
    HandoverSectionHandle section(new HandoverSection);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    section->mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0,
                                            kHandoverSectionBytes, nullptr);
    if (section->mapping == nullptr) return nullptr;
    section->view = static_cast<char*>(
        ::MapViewOfFile(section->mapping, FILE_MAP_WRITE, 0, 0, kHandoverSectionBytes));
    if (section->view == nullptr) return nullptr;
    return section;
}

char* section_view(HandoverSection& section) { return section.view; }

std::optional<uint64_t> hand_over_section(HandoverSection& section) {
    // The worker maps it for reading only; the handle is the one it inherits.
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(section.mapping));
}

struct ReceivedSection {
    HANDLE mapping = nullptr;
    const char* view = nullptr;
};

void ReceivedSectionRelease::operator()(ReceivedSection* section) const {
    if (section->view != nullptr) ::UnmapViewOfFile(section->view);
    if (section->mapping != nullptr) ::CloseHandle(section->mapping);
    delete section;
}

ReceivedSectionHandle map_received_section(uint64_t handle_value) {
    ReceivedSectionHandle section(new ReceivedSection);
    section->mapping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle_value));
    section->view = static_cast<const char*>(
        ::MapViewOfFile(section->mapping, FILE_MAP_READ, 0, 0, kHandoverSectionBytes));
    if (section->view == nullptr) return nullptr;
    return section;
}

std::string_view received_bytes(const ReceivedSection& section) {
    return std::string_view(section.view, kHandoverSectionBytes);
}

namespace {

struct HttpLibrary {
    decltype(&::WinHttpOpen) open;
    decltype(&::WinHttpSetTimeouts) set_timeouts;
    decltype(&::WinHttpSetOption) set_option;
    decltype(&::WinHttpConnect) connect;
    decltype(&::WinHttpOpenRequest) open_request;
    decltype(&::WinHttpSendRequest) send_request;
    decltype(&::WinHttpReceiveResponse) receive_response;
    decltype(&::WinHttpQueryHeaders) query_headers;
    decltype(&::WinHttpCloseHandle) close_handle;
};

bool load(HttpLibrary& table) {
    const HMODULE library = load_system_library(L"winhttp.dll");
    return resolve(library, "WinHttpOpen", table.open) &&
           resolve(library, "WinHttpSetTimeouts", table.set_timeouts) &&
           resolve(library, "WinHttpSetOption", table.set_option) &&
           resolve(library, "WinHttpConnect", table.connect) &&
           resolve(library, "WinHttpOpenRequest", table.open_request) &&
           resolve(library, "WinHttpSendRequest", table.send_request) &&
           resolve(library, "WinHttpReceiveResponse", table.receive_response) &&
           resolve(library, "WinHttpQueryHeaders", table.query_headers) &&
           resolve(library, "WinHttpCloseHandle", table.close_handle);
}

// The loaded functions, or nullptr when winhttp.dll cannot be loaded or lacks one; the
// loader's error is then the last-error value.
const HttpLibrary* http_library() {
    return loaded_table<HttpLibrary>(load);
}

class InternetHandle {
  public:
    InternetHandle(const HttpLibrary& http, HINTERNET handle) : http_(http), handle_(handle) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() { reset(); }
    HINTERNET get() const { return handle_; }
    void reset() {
        if (handle_ != nullptr) http_.close_handle(handle_);
        handle_ = nullptr;
    }

  private:
    const HttpLibrary& http_;
    HINTERNET handle_;
};

bool set_dword_option(const HttpLibrary& http, HINTERNET handle, DWORD option, DWORD value) {
    return http.set_option(handle, option, &value, sizeof value) != FALSE;
}

}  // namespace

PostOutcome post_payload(std::string_view payload) {
    PostOutcome outcome;
    if (payload.empty() || payload.size() >= kHandoverSectionBytes) {
        outcome.result_number = ::GetLastError();
        return outcome;
    }
    const HttpLibrary* http = http_library();
    if (http == nullptr) {
        // A transport that cannot be loaded fails like one that cannot be opened.
        outcome.result_number = ::GetLastError();
        return outcome;
    }
    InternetHandle session(*http,
                           http->open(L"Vatreluxino/0.1.4", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.get() == nullptr) {
        outcome.result_number = ::GetLastError();
        return outcome;
    }
    http->set_timeouts(session.get(), 3000, 3000, 5000, 8000);
    if (!set_dword_option(
            *http, session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
            WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) &&
        !set_dword_option(*http, session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
                          WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2)) {
        outcome.result_number = ::GetLastError();
        return outcome;
    }

    const std::string host_text = kCaseService.host;
    const std::wstring host(host_text.begin(), host_text.end());
    DWORD result = 0;
    bool accepted = false;
    InternetHandle connection(*http,
                              http->connect(session.get(), host.c_str(),
                                            static_cast<INTERNET_PORT>(kCaseService.port), 0));
    InternetHandle request(
        *http, connection.get() == nullptr
                   ? nullptr
                   : http->open_request(connection.get(), L"POST", L"/api/engine", nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        WINHTTP_FLAG_SECURE));
    if (request.get() != nullptr) {
        http->set_option(request.get(), WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                         WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
        if (!set_dword_option(*http, request.get(), WINHTTP_OPTION_DISABLE_FEATURE,
                              WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION)) {
            outcome.result_number = ::GetLastError();
            return outcome;
        }
        if (!set_dword_option(*http, request.get(), WINHTTP_OPTION_REDIRECT_POLICY,
                              WINHTTP_OPTION_REDIRECT_POLICY_NEVER)) {
            result = ::GetLastError();
        } else if (!http->send_request(request.get(), L"Content-Type: application/json\r\n",
                                       static_cast<DWORD>(-1), const_cast<char*>(payload.data()),
                                       static_cast<DWORD>(payload.size()),
                                       static_cast<DWORD>(payload.size()), 0) ||
                   !http->receive_response(request.get(), nullptr)) {
            result = ::GetLastError();
        } else {
            DWORD status = 0;
            DWORD length = sizeof status;
            const BOOL queried = http->query_headers(
                request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX);
            accepted = queried && status == 201;
            if (!accepted) result = status != 0 ? 80000 + status : ::GetLastError();
        }
    }
    // Closed before the outcome is set, so that closing cannot change it.
    request.reset();
    connection.reset();
    session.reset();
    outcome.accepted = accepted;
    outcome.result_number = accepted ? 0 : result;
    return outcome;
}
