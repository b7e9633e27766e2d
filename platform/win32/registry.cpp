// Windows back end: registry.
#include "platform/win32/registry.h"

#include <windows.h>

#include "platform/registry_text.h"
#include "platform/win32/win32_text.h"

WideString read_registry_string(const WideString& subkey, const WideString& value_name) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, api_text(subkey).c_str(), 0,
                        KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return {};
    }
    RegistryBuffer buffer{};
    DWORD size = kRegistryBufferBytes;
    DWORD type = 0;
    const LONG result = ::RegQueryValueExW(key, api_text(value_name).c_str(), nullptr, &type,
                                           reinterpret_cast<BYTE*>(buffer.data()), &size);
    ::RegCloseKey(key);
    return registry_text_from_query(result, type, buffer, size);
}
