// What the store's operations share, private to store/: a row read column by column, the
// columns read together and how a row becomes a record, the console's list query, and a
// statement's transaction.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "service/store/database.h"
#include "service/store/store.h"

namespace store {

// Reads a row's columns in order, from a first column on: each call takes the next one.
class RowReader {
  public:
    explicit RowReader(const SqlRow& row, size_t first = 0) : row_(row), next_(first) {}
    std::string text() { return row_[next_++].value_or(std::string()); }
    std::optional<std::string> optional_text() { return row_[next_++]; }
    int64_t number() {
        const std::optional<std::string>& value = row_[next_++];
        return value ? std::atoll(value->c_str()) : 0;
    }
    std::optional<int64_t> optional_number() {
        const std::optional<std::string>& value = row_[next_++];
        if (!value) return std::nullopt;
        return std::atoll(value->c_str());
    }
    bool flag() { return number() != 0; }
    // The next column is not NULL (without taking it).
    bool next_present() const { return row_[next_].has_value(); }
    void skip(size_t columns) { next_ += columns; }

  private:
    const SqlRow& row_;
    size_t next_;
};

const char* filter_text(CaseFilter filter);
// A LIKE pattern that finds text anywhere, case-insensitively (the column is lower()ed too):
// %, _ and the escape character in the text stand for themselves.
std::string contains_pattern(const std::string& text);

// A case's columns (table alias c), in the order read_case takes them.
extern const std::string kCaseColumns;
constexpr size_t kCaseColumnCount = 8;
void read_case(RowReader& row, CaseRecord& out);
extern const std::string kFindCase;

// A report's listing columns (table alias r), in the order read_summary takes them.
extern const std::string kSummaryColumns;
constexpr size_t kSummaryColumnCount = 11;
void read_summary(RowReader& row, ReportSummary& out);

// The console's list: the cases of a state whose note or identifier holds a text, newest
// first, each joined with its last report ($1: the state or 'all', $2: the LIKE pattern).
extern const std::string kListedCases;
extern const std::string kListedWhereAndOrder;
std::vector<SqlParam> listing_params(const CaseQuery& query);

// Now in milliseconds of the Unix epoch: an event's id carries it.
int64_t now_milliseconds();
// The data of an event that names only its case: {"case": id}.
std::string case_data(const std::string& case_id);

// A statement and its transaction: committed when the body returns Ok (or NotFound), else
// rolled back.
template <class Body>
StoreStatus in_transaction(Database& db, Body body) {
    if (db.begin() != StoreStatus::Ok) return StoreStatus::Failed;
    StoreStatus status = body();
    if (status == StoreStatus::Ok || status == StoreStatus::NotFound) {
        const StoreStatus committed = db.commit();
        if (committed == StoreStatus::Ok) return status;
        status = committed;
    }
    db.rollback();
    return status;
}

}  // namespace store
