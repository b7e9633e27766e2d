// How a case, its reports' summaries and its result read in each API: the technicians'
// console's and the customer's. Every moment is RFC 3339 UTC text ("2027-01-04T21:00:00Z"),
// in every API alike.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/cases/customer.h"
#include "service/store/store.h"

namespace cases {

// A moment as every API writes it, or null.
nlohmann::json time_view(int64_t seconds);
nlohmann::json time_view(const std::optional<int64_t>& seconds);

enum class Audience {
    Technician,  // what the intake found (valid, refusal) beside the listing
    Customer,    // the listing and the system's edition
};
nlohmann::json report_summary_view(const store::ReportSummary& report, Audience audience);

// The console's: one case with its reports and its result; a row of the case list.
nlohmann::json case_view(const store::CaseRecord& record,
                         const std::vector<store::ReportSummary>& reports,
                         const store::ResultRecord& result);
nlohmann::json case_listing_view(const store::CaseListing& entry);
// The technician's result: the draft and what is published, with their times and editor.
nlohmann::json result_view(const store::ResultRecord& result);

// The customer's: their case as their code opens it, the published result only.
nlohmann::json customer_case_view(const CustomerCase& found);

}  // namespace cases
