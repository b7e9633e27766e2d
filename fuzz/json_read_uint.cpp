// json_read_uint against the C library: the first byte is the key's length, then come the
// key and the text. The reference finds the first "key": with a plain loop and reads the
// number after it with strtoull, whose rules (C white space, one sign with '-' negating
// modulo 2^64, digits, saturation at 2^64-1) the function follows.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "json/json_text.h"

namespace {

uint64_t reference_read(const std::string& text, const std::string& key) {
    const std::string search = "\"" + key + "\":";
    for (size_t at = 0; at + search.size() <= text.size(); ++at) {
        if (std::memcmp(text.data() + at, search.data(), search.size()) != 0) continue;
        // strtoull stops at a zero byte, which the function, too, never reads past: a zero
        // byte is neither white space, a sign nor a digit.
        const std::string rest = text.substr(at + search.size());
        errno = 0;
        return std::strtoull(rest.c_str(), nullptr, 10);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t key_size = data[0] < size - 1 ? data[0] : size - 1;
    const std::string key(reinterpret_cast<const char*>(data + 1), key_size);
    const std::string text(reinterpret_cast<const char*>(data + 1 + key_size), size - 1 - key_size);
    require(json_read_uint(text, key) == reference_read(text, key),
            "the number after the first \"key\": reads as strtoull reads it");
    return 0;
}
