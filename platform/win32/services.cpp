// Windows back end: service state from the service control manager.
#include "platform/services.h"

#include <windows.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/win32_text.h"

namespace {

using ServiceHandle = ScopedHandle<SC_HANDLE, &::CloseServiceHandle>;

}  // namespace

ServiceStatus read_service_status(const WideString& name) {
    // Connect and query rights only: enough to read a state, never to change one. The service
    // handle is closed before the manager's (reverse order of declaration).
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) return {ServiceLookup::NoManager, 0};
    const ServiceHandle service(
        ::OpenServiceW(manager.get(), api_text(name).c_str(), SERVICE_QUERY_STATUS));
    if (service.get() == nullptr) return {ServiceLookup::NoService, 0};
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.get(), &status)) return {ServiceLookup::StatusFailed, 0};
    return {ServiceLookup::Answered, status.dwCurrentState};
}
