#include "service/cases/results.h"

#include "service/cases/codes.h"

namespace cases {

using store::ResultRecord;
using store::Store;
using store::StoreStatus;

namespace {

// The characters of text when it is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF, no NUL); -1 otherwise.
int64_t utf8_characters(std::string_view text) {
    int64_t count = 0;
    for (size_t at = 0; at < text.size(); ++count) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        if (lead == 0) return -1;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        size_t length = 0;
        uint32_t point = 0;
        uint32_t least = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, point = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, point = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, point = lead & 0x07, least = 0x10000;
        } else {
            return -1;
        }
        if (text.size() - at < length) return -1;
        for (size_t i = 1; i < length; ++i) {
            const unsigned char next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return -1;
            point = (point << 6) | (next & 0x3F);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return -1;
        at += length;
    }
    return count;
}

ResultStatus case_exists(Store& store, const std::string& case_id) {
    store::CaseRecord found;
    const StoreStatus status = store.find_case(case_id, found);
    if (status == StoreStatus::NotFound) return ResultStatus::NoSuchCase;
    return status == StoreStatus::Ok ? ResultStatus::Ok : ResultStatus::Failed;
}

ResultStatus read_back(Store& store, const std::string& case_id, ResultRecord& out) {
    return store.find_result(case_id, out) == StoreStatus::Ok ? ResultStatus::Ok
                                                              : ResultStatus::Failed;
}

}  // namespace

bool valid_result_text(std::string_view text) {
    const int64_t characters = utf8_characters(text);
    return characters >= 1 && characters <= static_cast<int64_t>(kMaxResultCharacters);
}

ResultStatus save_result_draft(Store& store, const AuditWriter& audit, const Actor& actor,
                               const std::string& case_id, const std::string& text, int64_t now,
                               ResultRecord& out) {
    if (!valid_result_text(text)) return ResultStatus::InvalidText;
    const StoreStatus status = store.save_result_draft(case_id, text, actor.account, now);
    if (status == StoreStatus::NotFound) return ResultStatus::NoSuchCase;
    if (status != StoreStatus::Ok) return ResultStatus::Failed;
    audit({now, actor.account, actor.address, audit_kind::result_draft_saved, case_id, ""});
    return read_back(store, case_id, out);
}

ResultStatus publish_result(Store& store, const AuditWriter& audit, const Actor& actor,
                            const std::string& case_id, int64_t now, ResultRecord& out) {
    const StoreStatus status = store.publish_result(case_id, actor.account, now);
    if (status == StoreStatus::NotFound) {
        const ResultStatus exists = case_exists(store, case_id);
        return exists == ResultStatus::Ok ? ResultStatus::NoDraft : exists;
    }
    if (status != StoreStatus::Ok) return ResultStatus::Failed;
    audit({now, actor.account, actor.address, audit_kind::result_published, case_id, ""});
    return read_back(store, case_id, out);
}

ResultStatus withdraw_result(Store& store, const AuditWriter& audit, const Actor& actor,
                             const std::string& case_id, int64_t now, ResultRecord& out) {
    const StoreStatus status = store.withdraw_result(case_id, actor.account);
    if (status == StoreStatus::NotFound) return ResultStatus::NoSuchCase;
    if (status != StoreStatus::Ok) return ResultStatus::Failed;
    audit({now, actor.account, actor.address, audit_kind::result_withdrawn, case_id, ""});
    return read_back(store, case_id, out);
}

}  // namespace cases
