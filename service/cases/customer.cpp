#include "service/cases/customer.h"

#include "service/cases/credentials.h"

namespace cases {

using store::StoreStatus;

namespace {

bool hex_digits(std::string_view text, const char* letters) {
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = c >= letters[0] && c <= letters[1];
        if (!digit && !letter) return false;
    }
    return true;
}

}  // namespace

std::optional<CustomerCode> parse_customer_code(std::string_view text) {
    constexpr size_t kIdLength = 22;
    constexpr size_t kTokenLength = 64;
    if (text.size() != kIdLength + 1 + kTokenLength || text[kIdLength] != ':') return std::nullopt;
    const std::string_view id = text.substr(0, kIdLength);
    const std::string_view token = text.substr(kIdLength + 1);
    if (!valid_case_id(id) || !hex_digits(token, "af")) return std::nullopt;
    return CustomerCode{std::string(id), std::string(token)};
}

CustomerLookup look_up_customer_case(store::Store& store, const CustomerCode& code, int64_t now,
                                     int64_t viewing_s, CustomerCase& out) {
    store::CaseRecord found;
    const StoreStatus looked_up = store.find_case(code.case_id, found);
    if (looked_up == StoreStatus::Failed) return CustomerLookup::Failed;
    const bool exists = looked_up == StoreStatus::Ok;
    // An unknown case goes through the same comparison, against a hash no token has.
    if (!(case_viewable(exists ? &found : nullptr, code.token, now, viewing_s) & exists)) {
        return CustomerLookup::Refused;
    }
    CustomerCase read;
    read.record = found;
    read.ended_at = case_ended_at(found, now);
    if (read.ended_at) read.viewable_until = *read.ended_at + viewing_s;
    if (store.report_summaries(code.case_id, read.reports) != StoreStatus::Ok ||
        store.find_result(code.case_id, read.result) != StoreStatus::Ok) {
        return CustomerLookup::Failed;
    }
    out = std::move(read);
    return CustomerLookup::Ok;
}

}  // namespace cases
