#include "submit/payload.h"

#include <limits>

Utf8String build_submission_payload(std::string_view case_id, std::string_view access_token,
                                    std::string_view report) {
    // The identifier and the token are hex digits and letters that quoting leaves as they are;
    // they are written in place so that no temporary copy of the token is left unwiped, and
    // the buffer is sized once so that it never moves (a moved-from buffer would keep a copy).
    constexpr std::string_view kHead = "{\"action\":\"case_submit\",\"case_id\":\"";
    constexpr std::string_view kToken = "\",\"access_token\":\"";
    constexpr std::string_view kScan = "\",\"consent\":true,\"scan\":";
    Utf8String payload;
    payload.reserve(kHead.size() + case_id.size() + kToken.size() + access_token.size() +
                    kScan.size() + report.size() + 1);
    payload += kHead;
    payload += case_id;
    payload += kToken;
    payload += access_token;
    payload += kScan;
    payload += report;
    payload += "}";
    return payload;
}

void wipe_secret(std::string& text) {
    volatile char* bytes = text.data();
    for (size_t i = 0; i < text.capacity(); ++i) bytes[i] = 0;
    text.clear();
}

std::optional<uint64_t> parse_handle_argument(std::u16string_view argument) {
    // The runtime's base-10 unsigned conversion: leading white space, one optional sign,
    // digits; the end position must be the end of the text.
    size_t i = 0;
    while (i < argument.size() && (argument[i] == u' ' || (argument[i] >= u'\t' && argument[i] <= u'\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < argument.size() && (argument[i] == u'+' || argument[i] == u'-')) {
        negative = argument[i] == u'-';
        ++i;
    }
    const size_t digits_start = i;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    bool overflow = false;
    for (; i < argument.size() && argument[i] >= u'0' && argument[i] <= u'9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(argument[i] - u'0');
        if (value > (kMax - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
    }
    // No digit: no end position is reported. Anything after the digits (a blank, a letter, an
    // embedded zero) rejects the argument.
    if (i == digits_start || i != argument.size()) return std::nullopt;
    if (overflow) value = kMax;
    else if (negative) value = ~value + 1;
    if (value == 0) return std::nullopt;
    return value;
}

std::optional<std::string_view> payload_in_section(std::string_view section) {
    const size_t zero = section.find('\0');
    if (zero == std::string_view::npos) return std::nullopt;
    return section.substr(0, zero);
}

uint32_t submit_exit_code(bool accepted, uint32_t result_number) {
    if (accepted) return kSubmitAccepted;
    return result_number != 0 ? result_number : kSubmitNotAccepted;
}
