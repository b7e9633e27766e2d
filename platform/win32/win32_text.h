// Windows back end: WideString to the NUL-terminated wide text the API takes.
#pragma once

#include <string>

#include "json/json_text.h"

// wchar_t is one UTF-16 unit on Windows; an embedded NUL ends the text for the API.
inline std::wstring api_text(const WideString& text) { return std::wstring(text.begin(), text.end()); }
