// Windows back end: startup registrations are values of registry keys.
#include "platform/startup_keys.h"

#include <windows.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/win32_text.h"

KeyRead read_startup_key(const WideString& path, StartupView view) {
    HKEY root = HKEY_LOCAL_MACHINE;
    REGSAM access = KEY_QUERY_VALUE | KEY_WOW64_64KEY;  // 0x101
    if (view == StartupView::Machine32) {
        access = KEY_QUERY_VALUE | KEY_WOW64_32KEY;  // 0x201
    } else if (view == StartupView::User) {
        root = HKEY_CURRENT_USER;
        access = KEY_QUERY_VALUE;  // 1
    }
    HKEY opened_key = nullptr;
    const LONG opened = ::RegOpenKeyExW(root, api_text(path).c_str(), 0, access, &opened_key);
    if (opened == ERROR_FILE_NOT_FOUND) return {KeyReadOutcome::NotFound, 0};
    if (opened != ERROR_SUCCESS) return {KeyReadOutcome::OpenFailed, 0};
    const ScopedHandle<HKEY, &::RegCloseKey> key(opened_key);
    DWORD values = 0;
    if (::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                           nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return {KeyReadOutcome::CountFailed, 0};
    }
    return {KeyReadOutcome::Counted, values};
}
