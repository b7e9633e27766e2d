#include <regex>

#include "service/store/store.h"

namespace {
bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}
}  // namespace

std::unique_ptr<Store> open_store(const std::string& url, std::string& error) {
    if (starts_with(url, "sqlite:")) {
        const std::string path = url.substr(7);
        if (path.empty()) {
            error = "sqlite: needs a file path";
            return nullptr;
        }
        return open_sqlite_store(path, error);
    }
    if (starts_with(url, "postgresql://") || starts_with(url, "postgres://") ||
        url.find('=') != std::string::npos) {
        return open_postgres_store(url, error);
    }
    error = "the database must be sqlite:PATH or a PostgreSQL connection string";
    return nullptr;
}

std::string describe_database(const std::string& url) {
    // postgresql://user:secret@host/db -> postgresql://user:***@host/db; password=secret -> ***
    static const std::regex url_password(R"(^(postgres(?:ql)?://[^:/@]*):[^@]*@)");
    static const std::regex key_password(R"(password\s*=\s*('(?:[^'\\]|\\.)*'|\S*))");
    std::string text = std::regex_replace(url, url_password, "$1:***@");
    return std::regex_replace(text, key_password, "password=***");
}
