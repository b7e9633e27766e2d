// Role selection on arbitrary argument vectors. The input is little-endian UTF-16; a zero
// unit ends one argument (an argument from the OS never holds one), and an input without any
// unit is the vector with no argument at all, not even the program. The decision is checked
// against a restatement of the grammar written the other way round: every form is tested,
// the earlier forms overriding the later ones. Only the decision runs; no role does.

#include <vector>

#include "fuzz/fuzz_support.h"
#include "run/entry.h"

namespace {

std::vector<WideString> split_arguments(const std::u16string& units) {
    std::vector<WideString> arguments;
    if (units.empty()) return arguments;
    arguments.emplace_back();
    for (char16_t unit : units) {
        if (unit == 0) {
            arguments.emplace_back();
        } else {
            arguments.back().push_back(unit);
        }
    }
    return arguments;
}

// Unit by unit against an ASCII word: a unit above 0x7F never equals a letter of it.
bool is_word(const WideString& argument, const char* word) {
    size_t i = 0;
    for (; word[i] != '\0'; ++i) {
        if (i >= argument.size() || argument[i] != static_cast<char16_t>(word[i])) return false;
    }
    return i == argument.size();
}

RoleChoice expected_role(const std::vector<WideString>& a) {
    const size_t n = a.size();
    RoleChoice expected;
    if (n == 1) {
        expected.role = Role::scan;
        expected.value = u".";
        expected.ask_consent = true;
    }
    if (n == 3 && is_word(a[1], "--output")) {
        expected = RoleChoice{};
        expected.role = Role::scan;
        expected.value = a[2];
    }
    if (n >= 2 && is_word(a[1], "--help")) {
        expected = RoleChoice{};
        expected.role = Role::help;
    }
    if (n == 5 && is_word(a[1], "--collect") && is_word(a[3], "--out")) {
        expected = RoleChoice{};
        expected.role = Role::collector_worker;
        expected.value = a[2];
        expected.output_file = a[4];
    }
    if (n == 3 && is_word(a[1], "--submit")) {
        expected = RoleChoice{};
        expected.role = Role::submit_worker;
        expected.value = a[2];
    }
    return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<WideString> arguments = split_arguments(utf16_units(data, size));
    const RoleChoice chosen = select_role(arguments);
    const RoleChoice expected = expected_role(arguments);

    require(chosen.role == expected.role, "the role is the one the first matching form names");
    require(chosen.value == expected.value, "the role gets its value argument unchanged");
    require(chosen.output_file == expected.output_file,
            "the collector worker gets its output file unchanged");
    require(chosen.ask_consent == expected.ask_consent,
            "consent is asked only of a scan started without arguments");
    if (chosen.role != Role::reject && arguments.size() != 1) {
        require(is_word(arguments[1], "--submit") || is_word(arguments[1], "--collect") ||
                    is_word(arguments[1], "--help") || is_word(arguments[1], "--output"),
                "no role is reached without one of the option words in first place");
    }
    return 0;
}
