// The submit worker's handle argument, as little-endian UTF-16. The reference is the C
// library's wide conversion on the zero-terminated text: accepted exactly when the value is
// not 0 and the conversion ends at the terminating zero. An argument holding a zero unit
// cannot come from a command line; it is refused whole.

#include <cerrno>
#include <cwchar>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "submit/payload.h"

namespace {

std::optional<uint64_t> reference_handle(const std::u16string& argument) {
    std::wstring wide;
    for (char16_t unit : argument) {
        if (unit == 0) return std::nullopt;
        wide.push_back(static_cast<wchar_t>(unit));
    }
    wchar_t* end = nullptr;
    errno = 0;
    const unsigned long long value = std::wcstoull(wide.c_str(), &end, 10);
    if (value == 0 || end != wide.c_str() + wide.size()) return std::nullopt;
    return static_cast<uint64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string argument = utf16_units(data, size);
    const std::optional<uint64_t> parsed = parse_handle_argument(argument);
    const std::optional<uint64_t> expected = reference_handle(argument);
    require(parsed.has_value() == expected.has_value(),
            "a handle is accepted exactly when it is a non-zero number filling the argument");
    if (parsed) {
        require(*parsed == *expected, "the handle value is the runtime conversion's value");
        require(*parsed != 0, "a handle of 0 is never accepted");
    }
    return 0;
}
