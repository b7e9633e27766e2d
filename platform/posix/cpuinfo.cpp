#include "platform/posix/cpuinfo.h"

#include "platform/posix/text_files.h"

WideString cpuinfo_model_name(std::string_view cpuinfo) {
    WideString name;
    bool found = false;
    for_each_line(cpuinfo, [&](std::string_view line) {
        if (found || line.substr(0, 10) != "model name") return;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        name = from_utf8(value);
        found = true;
    });
    return name;
}
