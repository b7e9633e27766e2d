// Windows back end: files.
#include "platform/files.h"

#include <windows.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/win32_text.h"

bool write_whole_file(const WideString& path, std::string_view content, bool replace) {
    UniqueHandle file(::CreateFileW(api_text(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    replace ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!file.valid()) return false;
    const auto length = static_cast<DWORD>(content.size());
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file.get(), content.data(), length, &written, nullptr);
    return ok && written == content.size();
}

bool is_existing_directory(const WideString& path) {
    const DWORD attributes = ::GetFileAttributesW(api_text(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
