// The customer's side of a case: the code they hold opens their case for reading (its state,
// its reports and their bytes, the published result) while it takes reports and for a viewing
// period after it ended. Every refusal is the same: an unknown case, a wrong token, a case past
// its viewing period or deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/store/store.h"

namespace cases {

struct CustomerCode {
    std::string case_id;
    std::string token;  // never logged, never stored
};
// "QRT-C-" with 16 upper-case hex digits, ':' and 64 lower-case hex digits, nothing else.
std::optional<CustomerCode> parse_customer_code(std::string_view text);

// What the customer may read of their case.
struct CustomerCase {
    store::CaseRecord record;
    std::optional<int64_t> ended_at;            // closed or expired (case_ended_at)
    std::optional<int64_t> viewable_until;      // ended_at + the viewing period
    std::vector<store::ReportSummary> reports;  // oldest first
    store::ResultRecord result;                 // only its published part is shown
};

enum class CustomerLookup { Ok, Refused, Failed };

// Reads the case a code opens. The case is read, and the token compared in constant time, the
// same way whether the case exists or not; only an accepted code reads more. viewing_s: how
// long after its end a case stays readable.
CustomerLookup look_up_customer_case(store::Store& store, const CustomerCode& code, int64_t now,
                                     int64_t viewing_s, CustomerCase& out);

}  // namespace cases
