// Windows back end: files.
#include "platform/files.h"

#include <windows.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/win32_text.h"

namespace {

NewFileResult write_file(const WideString& path, std::string_view content, bool replace) {
    UniqueHandle file(::CreateFileW(api_text(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    replace ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? NewFileResult::Exists
                                                                           : NewFileResult::NotCreated;
    }
    const auto length = static_cast<DWORD>(content.size());
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file.get(), content.data(), length, &written, nullptr);
    return ok && written == content.size() ? NewFileResult::Written : NewFileResult::Incomplete;
}

}  // namespace

bool write_whole_file(const WideString& path, std::string_view content, bool replace) {
    return write_file(path, content, replace) == NewFileResult::Written;
}

NewFileResult write_new_file(const WideString& path, std::string_view content) {
    return write_file(path, content, false);
}

bool is_existing_directory(const WideString& path) {
    const DWORD attributes = ::GetFileAttributesW(api_text(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<WideString> output_directory_of(const WideString& path) {
    const std::wstring text = api_text(path);
    const DWORD needed = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::nullopt;
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(text.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return std::nullopt;
    full.resize(length);
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::nullopt;
    }
    while (!full.empty() && full.back() == L'\\') full.pop_back();
    if (full.empty()) return std::nullopt;
    return WideString(full.begin(), full.end());
}

const char16_t kPathSeparator = u'\\';

bool file_or_directory_exists(const WideString& path) {
    return ::GetFileAttributesW(api_text(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<Utf8String> read_small_file(const WideString& path, uint64_t max_bytes) {
    UniqueHandle file(::CreateFileW(api_text(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::nullopt;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<uint64_t>(size.QuadPart) > max_bytes || size.QuadPart > MAXDWORD) {
        return std::nullopt;
    }
    Utf8String content(static_cast<size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (!::ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &got, nullptr) ||
        got != content.size()) {
        return std::nullopt;
    }
    return content;
}

void delete_file(const WideString& path) { ::DeleteFileW(api_text(path).c_str()); }

bool create_private_directory(const WideString& path) {
    // Default security: the per-user temporary directory already keeps other users out.
    return ::CreateDirectoryW(api_text(path).c_str(), nullptr) != 0;
}

void remove_directory(const WideString& path) { ::RemoveDirectoryW(api_text(path).c_str()); }

std::optional<WideString> temporary_directory() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = ::GetTempPathW(32768, buffer.data());
    if (length == 0 || length >= 32768) return std::nullopt;
    return WideString(reinterpret_cast<const char16_t*>(buffer.data()), length);
}
