// The console's own page files, from --console-assets: only plain names under the directory.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/console/handlers.h"
#include "service/console/replies.h"

namespace console {

namespace {

const char* content_type_of(const std::string& name) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [extension, type] : types) {
        const std::string suffix = extension;
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return type;
        }
    }
    return nullptr;
}

// A path segment of a page file: a letter or digit first, then letters, digits, '.', '_',
// '-'; never "..".
bool plain_file_segment(const std::string& segment) {
    if (segment.empty() || segment.size() > 128 || segment.find("..") != std::string::npos) {
        return false;
    }
    for (size_t i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
    }
    return true;
}

}  // namespace

ConsoleResult static_file(ConsoleContext& console, const ConsoleCall& call) {
    // Only plain names under the page directory: every segment checked, and the file found
    // must still be inside the directory once links are resolved.
    const std::string path = call.request.head.path();
    std::string relative = path == "/" ? "console.html" : path.substr(1);
    size_t start = 0;
    while (true) {
        const size_t slash = relative.find('/', start);
        if (!plain_file_segment(relative.substr(start, slash - start))) {
            return http::error(404, "not_found");
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const char* type = content_type_of(relative);
    if (!type) return http::error(404, "not_found");
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::canonical(console.settings.assets, ec);
    if (ec) return http::error(404, "not_found");
    const std::filesystem::path file = std::filesystem::canonical(root / relative, ec);
    if (ec || !std::filesystem::is_regular_file(file, ec)) return http::error(404, "not_found");
    const std::string root_text = root.string() + "/";
    if (file.string().rfind(root_text, 0) != 0) return http::error(404, "not_found");
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return http::error(404, "not_found");
    http::HttpResponse response;
    response.content_type = type;
    response.body = bytes.str();
    // A page file may be kept, but asked for again before it is used.
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

}  // namespace console
