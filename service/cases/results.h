// The technician's result for the customer: a draft kept, published, withdrawn, each audited
// (result_draft_saved, result_published, result_withdrawn). The console calls these; the
// customer's page reads only what is published.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/cases/cases.h"
#include "service/store/store.h"

namespace cases {

// A result is plain text the customer reads as text: a few paragraphs, not a report.
constexpr size_t kMaxResultCharacters = 4000;

// 1 to kMaxResultCharacters characters (code points) of valid UTF-8 without NUL.
bool valid_result_text(std::string_view text);

enum class ResultStatus {
    Ok,
    NoSuchCase,
    NoDraft,      // publish: nothing saved to publish
    InvalidText,  // save: not valid_result_text
    Failed,       // the database; nothing changed
};

// Each fills out with the result as stored afterwards.
ResultStatus save_result_draft(store::Store& store, const AuditWriter& audit, const Actor& actor,
                               const std::string& case_id, const std::string& text, int64_t now,
                               store::ResultRecord& out);
ResultStatus publish_result(store::Store& store, const AuditWriter& audit, const Actor& actor,
                            const std::string& case_id, int64_t now, store::ResultRecord& out);
ResultStatus withdraw_result(store::Store& store, const AuditWriter& audit, const Actor& actor,
                             const std::string& case_id, int64_t now, store::ResultRecord& out);

}  // namespace cases
