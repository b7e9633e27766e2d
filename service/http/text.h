// Small text helpers that the service's readers of headers and settings share.
#pragma once

#include <string_view>

namespace http {

// The text without the spaces and tabs around it.
std::string_view trim_blanks(std::string_view text);

}  // namespace http
