#include "platform/posix/os_release.h"

#include <optional>

#include "platform/posix/text_files.h"

std::string os_release_pretty_name(std::string_view os_release) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    std::optional<std::string> found;
    for_each_line(os_release, [&](std::string_view line) {
        if (found || line.substr(0, kKey.size()) != kKey) return;
        line.remove_prefix(kKey.size());
        // Shell-style value: quoted with " or ', backslash escapes inside double quotes.
        std::string value;
        if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
            const char quote = line.front();
            for (size_t i = 1; i < line.size() && line[i] != quote; ++i) {
                if (quote == '"' && line[i] == '\\' && i + 1 < line.size()) ++i;
                value.push_back(line[i]);
            }
        } else {
            value.assign(line);
        }
        found = std::move(value);
    });
    return found.value_or("");
}
