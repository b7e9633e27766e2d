/*
 * Turns one event into the body and headers of a delivery. The standard form serialises the
 * event's own fields; the chat and push forms share one sentence, built from a template in the
 * endpoint's language and a few string fields of the event's data. Those fields are cut and
 * cleaned before they join the sentence, while escaping for chats and encoding for a header come
 * last, on the finished text. No state is kept but constant tables, so an event renders the same
 * way each time.
 */
#include "service/webhooks/formats.h"

#include <sodium.h>

#include <map>

namespace webhooks {

namespace {

using json = nlohmann::json;

// The longest piece of report text a line carries, in characters.
constexpr size_t kTextCharacters = 80;

// Both members point at string literals, so a copy or a reference stays valid for the life of the
// program.
struct Words {
    const char* title;
    const char* line;  // "{case}" stands for the case's id
};

// Both tables are built on the first call, whichever language it asks for, and handed out by
// reference. A type without an entry is left to the callers, which show the type's own name, so a
// new event type needs a row in each table to read well.
const std::map<std::string, Words>& words(Language language) {
    static const std::map<std::string, Words> es = {
        {"report.received", {"Nuevo reporte", "Nuevo reporte en el caso {case}"}},
        {"submission.refused", {"Envío rechazado", "Envío rechazado en el caso {case}"}},
        {"case.created", {"Caso creado", "Caso {case} creado"}},
        {"case.closed", {"Caso cerrado", "Caso {case} cerrado"}},
        {"case.deleted", {"Caso borrado", "Caso {case} borrado"}},
        {"result.published", {"Resultado publicado", "Resultado publicado en el caso {case}"}},
        {"result.withdrawn", {"Resultado retirado", "Resultado retirado en el caso {case}"}},
        {"webhook.test",
         {"Prueba de avisos", "Prueba de avisos de Vatreluxino: este destino los recibe"}},
    };
    static const std::map<std::string, Words> en = {
        {"report.received", {"New report", "New report on case {case}"}},
        {"submission.refused", {"Submission refused", "Submission refused on case {case}"}},
        {"case.created", {"Case created", "Case {case} created"}},
        {"case.closed", {"Case closed", "Case {case} closed"}},
        {"case.deleted", {"Case deleted", "Case {case} deleted"}},
        {"result.published", {"Result published", "Result published on case {case}"}},
        {"result.withdrawn", {"Result withdrawn", "Result withdrawn on case {case}"}},
        {"webhook.test",
         {"Notification test", "Vatreluxino notification test: this endpoint receives them"}},
    };
    return language == Language::es ? es : en;
}

// Each pair holds Spanish first, then English. An unknown reason gives a null pointer, on which
// message_line leaves the cause out rather than show a raw code.
const char* refusal_words(const std::string& reason, Language language) {
    static const std::map<std::string, std::pair<const char*, const char*>> table = {
        {"case_closed", {"el caso está cerrado", "the case is closed"}},
        {"case_expired", {"el código del caso ha caducado", "the case's code has expired"}},
        {"scan_id_conflict",
         {"ese reporte ya llegó con otro contenido", "that report came before with other content"}},
        {"report_cap",
         {"el caso tiene ya todos los reportes que admite",
          "the case holds all the reports it may"}},
    };
    const auto found = table.find(reason);
    if (found == table.end()) return nullptr;
    return language == Language::es ? found->second.first : found->second.second;
}

// The character at the start of `text`: its length and code point, or length 1 and -1 for a
// byte that begins no well-formed character (overlong, surrogate, beyond U+10FFFF, cut).
std::pair<size_t, int32_t> next_character(std::string_view text) {
    // The first byte is read without a check, so `text` must not be empty. The cast matters too:
    // where char is signed, a byte above 0x7f would turn negative and the shifts below would match
    // nothing.
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(0);
    if (lead < 0x80) return {1, static_cast<int32_t>(lead)};
    size_t length = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    // The top bits of the lead byte give the length and the rest begin the code point. `least` is
    // the smallest code point that needs that many bytes, kept for the overlong test at the end.
    if ((lead >> 5) == 6) {
        length = 2, code = lead & 0x1f, least = 0x80;
    } else if ((lead >> 4) == 14) {
        length = 3, code = lead & 0x0f, least = 0x800;
    } else if ((lead >> 3) == 30) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return {1, -1};
    }
    if (text.size() < length) return {1, -1};
    // Each further byte must look like 10xxxxxx and adds six bits: C3 A9 starts with 3, then (3 <<
    // 6) | 0x29 gives 0xE9, "é".
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xc0) != 0x80) return {1, -1};
        code = (code << 6) | (byte(k) & 0x3f);
    }
    // C0 AF would decode to 0x2F, which is below its `least` of 0x80, so it is refused. A refusal
    // reports length 1, so the caller goes on at the very next byte and loses no good character
    // after a bad one.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code < 0xe000)) return {1, -1};
    return {length, static_cast<int32_t>(code)};
}

}  // namespace

// Works through the text one character at a time, so a cut never falls inside a multi-byte
// character.
std::string readable_text(std::string_view text, size_t max_characters, bool one_line) {
    std::string out;
    size_t characters = 0;
    while (!text.empty()) {
        const auto [length, code] = next_character(text);
        const std::string_view piece = text.substr(0, length);
        text.remove_prefix(length);
        // The mark is added only when a character beyond the limit exists: with a limit of 3,
        // "abc" stays as it is and "abcd" becomes "abc…". The mark itself is not counted, so the
        // result may hold one character more than the limit.
        if (++characters > max_characters) {
            out += "…";
            break;
        }
        // Only the line feed and the tab count here; a carriage return becomes a space in both
        // modes.
        const bool line_end = code == '\n' || code == '\t';
        const bool hidden = code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x2028 ||
                            code == 0x2029 || (code >= 0x202a && code <= 0x202e) ||
                            (code >= 0x2066 && code <= 0x2069);
        // This test has to come first: the -1 of a malformed byte is also below 0x20 and would
        // otherwise pass for a hidden character and become a space.
        if (code < 0) {
            out += "\xEF\xBF\xBD";
        } else if (hidden && (one_line || !line_end)) {
            out += ' ';
        } else {
            out += piece;
        }
    }
    return out;
}

namespace {

// A missing key and a value that is not a string both read as empty, which message_line takes as
// nothing to show.
std::string text_of(const json& data, const char* key) {
    const auto found = data.find(key);
    if (found == data.end() || !found->is_string()) return "";
    return readable_text(found->get_ref<const std::string&>(), kTextCharacters, true);
}

// Chats read "<", ">" and "&" as markup (mentions, links): report text must not be.
std::string chat_escaped(const std::string& text) {
    // Each character is looked at once, so the ampersands that the replacements bring in are not
    // escaped again.
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// An HTTP header carries ASCII; other text goes as one RFC 2047 encoded word.
std::string header_text(const std::string& text) {
    // A control character fails this test as much as an accent does, so a line end in the text is
    // encoded and cannot start another header.
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c >= 0x20 && c < 0x7f;
    if (ascii) return text;
    // The length macro counts the terminating NUL that sodium_bin2base64 writes: three bytes of
    // text ask for 5, and the resize below keeps the 4 that are base64.
    std::string encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);
    return "=?UTF-8?B?" + encoded + "?=";
}

}  // namespace

// The match is exact, with no change of case and no trimming; format_name gives back the same
// words.
std::optional<Format> parse_format(std::string_view text) {
    if (text == "standard") return Format::standard;
    if (text == "slack") return Format::slack;
    if (text == "ntfy") return Format::ntfy;
    return std::nullopt;
}

std::string_view format_name(Format format) {
    switch (format) {
        case Format::standard:
            return "standard";
        case Format::slack:
            return "slack";
        case Format::ntfy:
            return "ntfy";
    }
    // Reached only by a value outside the enumerators.
    return "standard";
}

std::optional<Language> parse_language(std::string_view text) {
    if (text == "es") return Language::es;
    if (text == "en") return Language::en;
    return std::nullopt;
}

std::string_view language_name(Language language) {
    return language == Language::es ? "es" : "en";
}

std::string standard_body(const EventMessage& event) {
    json body = {{"id", event.id}, {"type", event.type}, {"timestamp", event.timestamp}};
    // An event without a sequence has no such key at all, rather than a null one.
    if (event.sequence) body["sequence"] = *event.sequence;
    body["data"] = event.data;
    // Compact output, with bad UTF-8 replaced: the default handler would throw on it and the event
    // could not be sent. Keys come out sorted by name, whatever order they were set in.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The title can hold accents in Spanish or an unlisted event's type, so render passes it through
// header_text.
std::string message_title(const EventMessage& event, Language language) {
    const auto& table = words(language);
    const auto found = table.find(event.type);
    return std::string("Vatreluxino: ") + (found == table.end() ? event.type : found->second.title);
}

std::string message_line(const EventMessage& event, Language language) {
    const auto& table = words(language);
    const auto found = table.find(event.type);
    std::string line = found == table.end() ? event.type : found->second.line;
    const std::string case_id = text_of(event.data, "case");
    // The 6 is the length of "{case}", and only the first one is replaced. The test event's line
    // has none and stays whole.
    if (const size_t at = line.find("{case}"); at != std::string::npos) {
        line.replace(at, 6, case_id);
    }
    const bool es = language == Language::es;
    if (event.type == "report.received") {
        // Only the details that are present are listed: machine "PC-7", system "Windows 11", build
        // "26100" and status "ok" add ": PC-7, Windows 11 (build 26100), status ok". A build
        // without a system still appears, alone in its brackets.
        std::vector<std::string> parts;
        const std::string machine = text_of(event.data, "machine");
        if (!machine.empty()) parts.push_back(machine);
        std::string os = text_of(event.data, "os");
        const std::string build = text_of(event.data, "build");
        if (!build.empty()) os += (os.empty() ? "" : " ") + std::string("(build ") + build + ")";
        if (!os.empty()) parts.push_back(os);
        const std::string status = text_of(event.data, "scan_status");
        if (!status.empty()) parts.push_back((es ? "estado " : "status ") + status);
        for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? ": " : ", ") + parts[i];
    } else if (event.type == "submission.refused") {
        if (const char* why = refusal_words(text_of(event.data, "reason"), language)) {
            line += std::string(": ") + why;
        }
    }
    // The full stop goes before the link, so that it is not read as part of the address.
    line += ".";
    const std::string link = text_of(event.data, "console_link");
    if (!link.empty()) line += " " + link;
    return line;
}

Rendered render(const EventMessage& event, Format format, Language language) {
    Rendered out;
    switch (format) {
        case Format::standard:
            out.body = standard_body(event);
            out.headers.emplace_back("Content-Type", "application/json");
            break;
        case Format::slack:
            // The whole line is escaped, link included, before json quotes it; the push form below
            // is plain text and goes unescaped.
            out.body = json{{"text", chat_escaped(message_line(event, language))}}.dump(
                -1, ' ', false, json::error_handler_t::replace);
            out.headers.emplace_back("Content-Type", "application/json");
            break;
        case Format::ntfy:
            out.body = message_line(event, language);
            out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
            out.headers.emplace_back("Title", header_text(message_title(event, language)));
            break;
    }
    return out;
}

}  // namespace webhooks
