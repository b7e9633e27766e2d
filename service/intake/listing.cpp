/*
 * Copies facts from a parsed scan into a report record and works out the Windows edition from the
 * system's name. text_member copies each string out of the tape, whose views point into the
 * request's text or the tape's own buffer. A member that is missing from its object or is not a
 * string gives empty text, not an error.
 */
#include "service/intake/listing.h"

#include <algorithm>
#include <initializer_list>

namespace intake {

namespace {

// A member's text when it is a string; empty otherwise.
std::string text_member(const JsonTape& tape, uint32_t object, std::string_view key) {
    // 0 means no such member but is also the root's index, so it is tested before the entry is
    // read.
    const uint32_t value = tape.member(object, key);
    return value != 0 && tape[value].kind == JsonKind::String ? std::string(tape[value].text)
                                                              : std::string();
}

std::string joined(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& part : parts) {
        // Skipping empty parts avoids stray blanks: "" and "X1" give "X1", not " X1".
        if (part.empty()) continue;
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

}  // namespace

void fill_listing(const JsonTape& tape, uint32_t scan, store::ReportRecord& report) {
    report.scan_id = text_member(tape, scan, "scan_id");
    report.scan_time = text_member(tape, scan, "timestamp");
    report.agent_version = text_member(tape, scan, "agent_version");
    report.scan_status = text_member(tape, scan, "scan_status");
    const uint32_t machine = tape.member(scan, "machine");
    report.machine =
        joined({text_member(tape, machine, "manufacturer"), text_member(tape, machine, "model")});
    const uint32_t os = tape.member(scan, "os");
    const std::string build = text_member(tape, os, "build");
    // "Windows 10 Pro", "10.0" and "19045" give "Windows 10 Pro 10.0 build 19045"; without a build
    // the word "build" goes too.
    report.os = joined({text_member(tape, os, "name"), text_member(tape, os, "version"),
                        build.empty() ? std::string() : "build " + build});
    report.edition = os_edition(text_member(tape, os, "name"));
    report.build = build;
}

std::optional<std::string> os_edition(std::string_view name) {
    // Takes the next word off the front of text and leaves the blank after it; at the end it
    // returns an empty word.
    const auto next_word = [](std::string_view& text) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        const size_t end = std::min(text.find(' '), text.size());
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        return word;
    };
    std::string_view rest = name;
    std::string_view word = next_word(rest);
    if (word == "Microsoft") word = next_word(rest);
    if (word != "Windows") return std::nullopt;
    // The product: "Server" and its year (and "R2"), or the release ("10", "8.1", "XP").
    word = next_word(rest);
    if (word == "Server") {
        // Looks ahead on a copy, so rest moves only past words that belong to the release.
        // "Windows Server 2012 R2 Standard" leaves "Standard"; in "Windows Server Standard" the
        // word is not digits, so rest stays.
        std::string_view after = rest;
        const std::string_view year = next_word(after);
        if (!year.empty() && year.find_first_not_of("0123456789") == std::string_view::npos) {
            rest = after;
            after = rest;
            if (next_word(after) == "R2") rest = after;
        }
    }
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

}  // namespace intake
