// POSIX back end: paths are bytes. Shared code holds them as UTF-16, so the edge maps them
// without loss: well-formed UTF-8 becomes its UTF-16, and every byte that does not start a
// well-formed sequence becomes the lone low surrogate U+DC00 + byte (U+DC80 to U+DCFF), which
// no well-formed text holds. Mapped back, the same bytes come out, so a directory named with
// a Latin-1 byte is the directory opened, never a different one whose name is U+FFFD.
// to_utf8 shows such a unit as U+FFFD, which any terminal can show.
#pragma once

#include <string>
#include <string_view>

#include "json/json_text.h"

WideString path_from_bytes(std::string_view bytes);

// The bytes path_from_bytes was given. Text that did not come from it maps as UTF-8, with a
// lone surrogate outside U+DC80 to U+DCFF as U+FFFD.
std::string path_to_bytes(std::u16string_view path);
