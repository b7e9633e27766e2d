// classify_fragment: ERROR for the empty text, PARTIAL for a text that holds one of the
// markers of a missing, unknown, cut or unmeasured value anywhere, or that is exactly [],
// OK for everything else.

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "workers/launcher.h"

namespace {

bool holds(const std::string& text, const char* marker) {
    const size_t length = std::strlen(marker);
    for (size_t at = 0; at + length <= text.size(); ++at) {
        if (std::memcmp(text.data() + at, marker, length) == 0) return true;
    }
    return false;
}

std::string expected_status(const std::string& fragment) {
    if (fragment.size() == 0) return "ERROR";
    const char* markers[] = {":null", "\"UNKNOWN\"", "\"complete\":false",
                             "\"registry_complete\":false", "\"NOT_MEASURED\""};
    for (const char* marker : markers) {
        if (holds(fragment, marker)) return "PARTIAL";
    }
    if (fragment.size() == 2 && fragment[0] == '[' && fragment[1] == ']') return "PARTIAL";
    return "OK";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string fragment(reinterpret_cast<const char*>(data), size);
    const std::string status = classify_fragment(fragment);
    require(status == "ERROR" || status == "PARTIAL" || status == "OK",
            "the status is ERROR, PARTIAL or OK");
    require(status == expected_status(fragment), "the status follows the marker rules");
    return 0;
}
