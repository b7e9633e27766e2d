#include "service/store/store.h"

#include <cctype>
#include <string_view>

namespace store {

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

namespace {

// postgresql://user:secret@host/db -> postgresql://user:***@host/db: the password of the URL's
// user part, when it has one.
std::string without_url_password(const std::string& url) {
    size_t user = 0;
    if (starts_with(url, "postgresql://")) {
        user = 13;
    } else if (starts_with(url, "postgres://")) {
        user = 11;
    } else {
        return url;
    }
    const size_t colon = url.find_first_of(":/@", user);
    if (colon == std::string::npos || url[colon] != ':') return url;
    const size_t at = url.find('@', colon);
    if (at == std::string::npos) return url;
    return url.substr(0, colon) + ":***" + url.substr(at);
}

bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Every "password = value" -> "password=***", where the value is a single-quoted word (with
// backslash escapes) or the run of characters up to the next blank.
std::string without_key_passwords(const std::string& text) {
    constexpr std::string_view kKey = "password";
    std::string out;
    size_t copied = 0;
    size_t at = 0;
    while ((at = text.find(kKey, at)) != std::string::npos) {
        size_t i = at + kKey.size();
        while (i < text.size() && is_blank(text[i])) ++i;
        if (i == text.size() || text[i] != '=') {
            ++at;
            continue;
        }
        ++i;
        while (i < text.size() && is_blank(text[i])) ++i;
        size_t end = i;
        bool quoted = false;
        if (i < text.size() && text[i] == '\'') {
            size_t j = i + 1;
            while (j < text.size() && text[j] != '\'')
                j += text[j] == '\\' && j + 1 < text.size() ? 2 : 1;
            if (j < text.size()) {
                end = j + 1;
                quoted = true;
            }
        }
        if (!quoted) {
            while (end < text.size() && !is_blank(text[end])) ++end;
        }
        out.append(text, copied, at - copied);
        out += "password=***";
        copied = at = end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

std::string describe_database(const std::string& url) {
    return without_key_passwords(without_url_password(url));
}

}  // namespace store
