// parse_case_code accepts exactly "QRT-C-", 16 upper-case hex digits, a colon and 64
// lower-case hex digits (87 bytes); on success the outs are the two parts, on failure they
// keep whatever they held.

#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "submit/case_code.h"

namespace {

// Which bytes may stand at one position of a code.
bool allowed_at(size_t position, unsigned char byte) {
    if (byte == 0) return false;  // strchr would find the terminator
    if (position < 6) return byte == static_cast<unsigned char>("QRT-C-"[position]);
    if (position < 22) return std::strchr("0123456789ABCDEF", byte) != nullptr;
    if (position == 22) return byte == ':';
    return std::strchr("0123456789abcdef", byte) != nullptr;
}

bool is_case_code(const std::string& text) {
    if (text.size() != 87) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!allowed_at(i, static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Outs that already hold something: the input itself and a fixed word.
    const std::string case_id_before = text;
    const std::string token_before = "untouched";
    std::string case_id = case_id_before;
    std::string token = token_before;

    const bool accepted = parse_case_code(text, case_id, token);
    require(accepted == is_case_code(text), "exactly the 87-byte format is accepted");
    if (accepted) {
        require(case_id == text.substr(0, 22), "the case identifier is the first 22 bytes");
        require(token == text.substr(23), "the token is the 64 bytes after the colon");
    } else {
        require(case_id == case_id_before && token == token_before,
                "a refused code leaves both outs as they were");
    }
    return 0;
}
