// classify_fragment: ERROR for the empty text; PARTIAL for a text that holds, where its
// collector wrote it, one of the markers of a missing, unknown, cut or unmeasured value, or
// that is exactly []; OK for everything else. Text inside a string (the machine's names)
// never counts as a marker, and nothing counts that the plain byte search would not find.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "json/json_text.h"
#include "workers/launcher.h"

namespace {

bool holds(const std::string& text, const char* marker) {
    return text.find(marker) != std::string::npos;
}

bool at(const std::string& text, size_t position, const char* marker) {
    return text.compare(position, std::strlen(marker), marker) == 0;
}

bool blank(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// For every byte: 0 outside strings, 1 for an opening quote, 2 inside a string or its closing
// quote; a backslash inside a string makes the byte after it part of the string too.
std::vector<int> string_map(const std::string& text) {
    std::vector<int> map(text.size(), 0);
    bool inside = false;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!inside) {
            if (text[i] == '"') {
                map[i] = 1;
                inside = true;
            }
            continue;
        }
        map[i] = 2;
        if (escaped) {
            escaped = false;
        } else if (text[i] == '\\') {
            escaped = true;
        } else if (text[i] == '"') {
            inside = false;
        }
    }
    return map;
}

// The key whose value opens at `open`: the string before the colon before it, blanks
// allowed around the colon. Nothing when the value is not a member's.
bool member_key(const std::string& text, const std::vector<int>& map, size_t open,
                std::string& key) {
    size_t i = open;
    while (i > 0 && map[i - 1] == 0 && blank(text[i - 1])) --i;
    if (i == 0 || map[i - 1] != 0 || text[i - 1] != ':') return false;
    --i;
    while (i > 0 && map[i - 1] == 0 && blank(text[i - 1])) --i;
    if (i == 0 || map[i - 1] != 2 || text[i - 1] != '"') return false;
    const size_t close = i - 1;
    size_t start = close;
    while (map[start] != 1) --start;
    key = text.substr(start + 1, close - start - 1);
    return true;
}

bool machine_key(const std::string& key) {
    for (std::string_view machine : kMachineTextKeys) {
        if (key == machine) return true;
    }
    return false;
}

std::string expected_status(const std::string& fragment) {
    if (fragment.empty()) return "ERROR";
    const std::vector<int> map = string_map(fragment);
    for (size_t i = 0; i < fragment.size(); ++i) {
        if (map[i] == 0 && at(fragment, i, ":null")) return "PARTIAL";
        if (map[i] != 1) continue;
        if (at(fragment, i, "\"complete\":false") ||
            at(fragment, i, "\"registry_complete\":false")) {
            return "PARTIAL";
        }
        for (const char* value : {"\"UNKNOWN\"", "\"NOT_MEASURED\""}) {
            std::string key;
            const size_t length = std::strlen(value);
            const bool whole = at(fragment, i, value) && map[i + length - 1] == 2 &&
                               (i + length == fragment.size() || map[i + length] != 2);
            if (whole && member_key(fragment, map, i, key) && !machine_key(key)) return "PARTIAL";
        }
    }
    if (fragment == "[]") return "PARTIAL";
    return "OK";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string fragment(reinterpret_cast<const char*>(data), size);
    const std::string status = classify_fragment(fragment);
    require(status == "ERROR" || status == "PARTIAL" || status == "OK",
            "the status is ERROR, PARTIAL or OK");
    require(status == expected_status(fragment), "the status follows the marker rules");

    // Only where the plain byte search finds a marker can one count.
    const bool any_marker = holds(fragment, ":null") || holds(fragment, "\"UNKNOWN\"") ||
                            holds(fragment, "\"complete\":false") ||
                            holds(fragment, "\"registry_complete\":false") ||
                            holds(fragment, "\"NOT_MEASURED\"");
    require(status != "PARTIAL" || any_marker || fragment == "[]",
            "PARTIAL only for a marker the byte search finds");

    // Whatever the machine names a device or process, the name alone leaves a fragment OK.
    for (const char* key : {"name", "class"}) {
        const std::string named =
            std::string("{\"devices\":[{\"") + key + "\":" + json_quote(fragment) + "}]}";
        require(classify_fragment(named) == "OK", "a quoted name is never a marker");
    }
    return 0;
}
