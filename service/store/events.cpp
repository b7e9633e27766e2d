// Events, webhook endpoints and their deliveries: the typed operations over the tables of the
// sixth migration step, written once for both databases.
#include <cstdlib>

#include "service/store/database.h"
#include "service/store/event_id.h"
#include "service/store/rows.h"
#include "service/store/store.h"

namespace store {

namespace {

// Now as the database sees it where instances share it (PostgreSQL), else the caller's clock.
std::string now_sql(Dialect dialect, const std::string& caller) {
    // The result is spliced into SQL text, so the caller passes a placeholder such as "$4", not a
    // value. PostgreSQL's now() stays at the transaction's start, so repeated uses in one
    // transaction agree.
    return dialect == Dialect::Postgres ? "CAST(EXTRACT(EPOCH FROM now()) AS BIGINT)" : caller;
}

// read_event takes these columns by position, so the two must change together. Queries using the
// list must name the events table e.
const std::string kEventColumns =
    "e.position, e.id, e.type, e.case_id, e.sequence, e.created_at, e.data";

// Reads from wherever the reader stands, which lets the joined queries call it right after
// read_delivery on the same row.
void read_event(RowReader& row, EventRecord& out) {
    out.position = row.number();
    out.id = row.text();
    out.type = row.text();
    out.case_id = row.optional_text();
    out.sequence = row.optional_number();
    out.created_at = row.number();
    out.data = row.text();
}

// Read by position in read_endpoint, with the endpoints table named w. The last two columns are
// computed from the endpoint's waiting deliveries: with none waiting the count is 0 and the MIN is
// NULL, hence the optional oldest_waiting_at.
const std::string kEndpointColumns =
    "w.id, w.url_sealed, w.url_masked, w.secret_sealed, w.previous_secret_sealed,"
    " w.previous_secret_until, w.events, w.format, w.language, w.created_at, w.cursor,"
    " w.disabled_at, w.disabled_reason, w.failures_in_a_row, w.first_failure_at,"
    " w.last_attempt_at, w.last_success_at, w.dropped,"
    " (SELECT COUNT(*) FROM webhook_deliveries d WHERE d.endpoint_id = w.id"
    "  AND d.state = 'waiting'),"
    " (SELECT MIN(e.created_at) FROM webhook_deliveries d JOIN events e"
    "  ON e.position = d.event_position WHERE d.endpoint_id = w.id AND d.state = 'waiting')";

// The order of these reads is the order of kEndpointColumns. A column added in the middle of one
// and not the other would shift each later field.
void read_endpoint(RowReader& row, EndpointRecord& out) {
    out.id = row.text();
    out.url_sealed = row.text();
    out.url_masked = row.text();
    out.secret_sealed = row.text();
    out.previous_secret_sealed = row.optional_text();
    out.previous_secret_until = row.optional_number();
    out.events = row.text();
    out.format = row.text();
    out.language = row.text();
    out.created_at = row.number();
    out.cursor = row.number();
    out.disabled_at = row.optional_number();
    out.disabled_reason = row.text();
    out.failures_in_a_row = row.number();
    out.first_failure_at = row.optional_number();
    out.last_attempt_at = row.optional_number();
    out.last_success_at = row.optional_number();
    out.dropped = row.number();
    out.waiting = row.number();
    out.oldest_waiting_at = row.optional_number();
}

const char* state_text(DeliveryState state) {
    return state == DeliveryState::Waiting     ? "waiting"
           : state == DeliveryState::Delivered ? "delivered"
                                               : "failed";
}
// The inverse of state_text for the three stored words. Text other than "waiting" or "delivered"
// reads as Failed, so a new state must be added in both functions.
DeliveryState state_of(const std::string& text) {
    return text == "waiting"     ? DeliveryState::Waiting
           : text == "delivered" ? DeliveryState::Delivered
                                 : DeliveryState::Failed;
}

// The column lease_until is not among these, so a DeliveryRecord does not show whether the
// delivery is claimed.
const std::string kDeliveryColumns =
    "d.id, d.endpoint_id, d.event_position, d.case_id, d.state, d.single_try, d.failures,"
    " d.due_at, d.last_attempt_at, d.last_status, d.last_answer, d.last_error";

// Takes exactly the twelve columns of kDeliveryColumns and leaves the reader at the first event
// column, where read_event goes on in joined queries.
void read_delivery(RowReader& row, DeliveryRecord& out) {
    out.id = row.number();
    out.endpoint_id = row.text();
    out.event_position = row.number();
    out.case_id = row.optional_text();
    out.state = state_of(row.text());
    out.single_try = row.number() != 0;
    out.failures = row.number();
    out.due_at = row.number();
    out.last_attempt_at = row.optional_number();
    out.last_status = row.optional_number();
    out.last_answer = row.text();
    out.last_error = row.text();
}

// Identifiers as one text parameter, "1,2,3", which each database reads back as a set.
std::string joined_ids(const std::vector<std::string>& ids) {
    // Nothing is quoted or escaped: an identifier holding a comma would be read back as two. The
    // callers here pass delivery numbers in decimal.
    std::string text;
    for (const std::string& id : ids) {
        if (!text.empty()) text += ',';
        text += id;
    }
    return text;
}

// The claims of these deliveries given back.
SqlStatement release_statement(Dialect dialect, const std::vector<int64_t>& ids) {
    std::vector<std::string> items;
    for (int64_t id : ids) items.push_back(std::to_string(id));
    // The list travels as one parameter, so the SQL text stays the same however many deliveries
    // are released. For "1,2,3" PostgreSQL splits the text at the commas, while SQLite wraps it
    // into the JSON array [1,2,3]. The casts make the pieces integers to compare with id.
    return {
        std::string("UPDATE webhook_deliveries SET lease_until = NULL WHERE id IN") +
            (dialect == Dialect::Postgres
                 ? " (SELECT CAST(value AS BIGINT) FROM unnest(string_to_array($1, ',')) AS value)"
                 : " (SELECT CAST(value AS BIGINT) FROM json_each('[' || $1 || ']'))"),
        {sql_text(joined_ids(items))},
        {}};
}

}  // namespace

// ---- events ----------------------------------------------------------------------------------

void add_event_statements(Dialect dialect, const std::string& type,
                          const std::optional<std::string>& case_id, const std::string& data,
                          int64_t now_ms, std::vector<SqlStatement>& out) {
    // The identifier keeps the milliseconds, while created_at is in whole seconds: 1700000000123
    // is stored as 1700000000.
    const int64_t seconds = now_ms / 1000;
    // Events take their positions in the order they commit: two instances writing events at
    // once could otherwise commit a later position first, and a cursor past it would skip
    // the earlier one. The lock comes after the case's row lock (taken here for the first
    // event of a transaction; a later event's case must be held already, as the intake's batch
    // holds its cases), so that no two transactions wait on each other.
    bool locked = false;
    // The lock is recognised by its SQL text among the statements gathered so far. One that was
    // run from an earlier list is not seen here and is queued again.
    for (const SqlStatement& statement : out) locked = locked || statement.sql == kEventOrderLock;
    if (dialect == Dialect::Postgres && !locked) {
        if (case_id) {
            out.push_back(
                {"SELECT id FROM cases WHERE id = $1 FOR UPDATE", {sql_text(*case_id)}, {}});
        }
        out.push_back({kEventOrderLock, {}, {}});
    }
    // An event without a case has no sequence and needs a single INSERT. Its identifier is the
    // first parameter, which insert_test_event relies on to find the event again.
    if (!case_id) {
        out.push_back(
            {"INSERT INTO events (id, type, case_id, sequence, created_at, data)"
             " VALUES ($1, $2, NULL, NULL, $3, $4)",
             {sql_text(new_event_id(now_ms)), sql_text(type), sql_integer(seconds), sql_text(data)},
             {}});
        return;
    }
    // One statement raises the case's counter and stores the new value with the event: a counter
    // at 4 becomes 5, and the event gets sequence 5. If the case does not exist, s is empty and no
    // event is inserted, without an error. The casts give the parameters in the select list their
    // types.
    if (dialect == Dialect::Postgres) {
        out.push_back(
            {"WITH s AS (UPDATE cases SET event_sequence = event_sequence + 1"
             " WHERE id = $1 RETURNING event_sequence)"
             " INSERT INTO events (id, type, case_id, sequence, created_at, data)"
             " SELECT CAST($2 AS TEXT), CAST($3 AS TEXT), CAST($1 AS TEXT),"
             " event_sequence, CAST($4 AS BIGINT), CAST($5 AS TEXT) FROM s",
             {sql_text(*case_id), sql_text(new_event_id(now_ms)), sql_text(type),
              sql_integer(seconds), sql_text(data)},
             {}});
        return;
    }
    // The same in two statements for SQLite. The UPDATE must come first, since the INSERT reads
    // the raised counter back from the case, and both belong in one transaction so that no other
    // event takes the same number between them. A missing case again yields no event.
    out.push_back({"UPDATE cases SET event_sequence = event_sequence + 1 WHERE id = $1",
                   {sql_text(*case_id)},
                   {}});
    out.push_back(
        {"INSERT INTO events (id, type, case_id, sequence, created_at, data)"
         " SELECT $2, $3, $1, event_sequence, $4, $5 FROM cases WHERE id = $1",
         {sql_text(*case_id), sql_text(new_event_id(now_ms)), sql_text(type), sql_integer(seconds),
          sql_text(data)},
         {}});
}

// The caller supplies the sequence because the counter in the case's row can no longer be raised
// or read. The order lock is queued without looking for an earlier one in the list.
void add_deleted_event_statements(Dialect dialect, const std::string& case_id, int64_t sequence,
                                  const std::string& data, int64_t now_ms,
                                  std::vector<SqlStatement>& out) {
    // The case's row was deleted by this transaction and is held until its end.
    if (dialect == Dialect::Postgres) out.push_back({kEventOrderLock, {}, {}});
    out.push_back(
        {"INSERT INTO events (id, type, case_id, sequence, created_at, data)"
         " VALUES ($1, 'case.deleted', $2, $3, $4, $5)",
         {sql_text(new_event_id(now_ms)), sql_text(case_id), sql_integer(sequence),
          sql_integer(now_ms / 1000), sql_text(data)},
         {}});
}

// Stores a test event and one delivery of it to the given endpoint, due at once. NotFound means
// the endpoint does not exist; by then event has already been filled, so callers should use the
// outputs on Ok alone.
StoreStatus Store::insert_test_event(const std::string& endpoint_id, const std::string& data,
                                     int64_t now_ms, EventRecord& event, int64_t& delivery_id) {
    return in_transaction(*db_, [&] {
        std::vector<SqlStatement> statements;
        add_event_statements(db_->dialect(), "webhook.test", std::nullopt, data, now_ms,
                             statements);
        // The INSERT is still the last statement here, and its first parameter is the new
        // identifier. It must be copied before the SELECT is appended, as back() then means the
        // SELECT.
        const std::string id = statements.back().params[0].text;
        statements.push_back(
            {"SELECT " + kEventColumns + " FROM events e WHERE e.id = $1", {sql_text(id)}, {}});
        if (db_->run_all(statements, false, false) != StoreStatus::Ok) return StoreStatus::Failed;
        const std::vector<SqlRow>& rows = statements.back().rows;
        if (rows.empty()) return StoreStatus::Failed;
        RowReader row(rows[0]);
        read_event(row, event);
        std::vector<SqlRow> made;
        // Selecting from webhook_endpoints makes the INSERT add nothing when the endpoint is
        // absent, which shows as an empty made. The delivery is written here directly because
        // fan_out_in passes over events of type webhook.test. Its due time is in seconds, hence
        // the division.
        const StoreStatus inserted = db_->run(
            "INSERT INTO webhook_deliveries (endpoint_id, event_position, state, single_try,"
            " due_at) SELECT id, CAST($2 AS BIGINT), 'waiting', 1, CAST($3 AS BIGINT)"
            " FROM webhook_endpoints WHERE id = $1 RETURNING id",
            {sql_text(endpoint_id), sql_integer(event.position), sql_integer(now_ms / 1000)},
            &made);
        if (inserted != StoreStatus::Ok) return StoreStatus::Failed;
        if (made.empty()) return StoreStatus::NotFound;
        delivery_id = std::atoll(made[0][0]->c_str());
        return StoreStatus::Ok;
    });
}

// The position is exclusive, so a reader pages by passing the position of the last event it got.
// An empty page empties out and returns Ok; a failed query leaves out as it was.
StoreStatus Store::events_after(int64_t position, int64_t limit, std::vector<EventRecord>& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT " + kEventColumns +
                     " FROM events e WHERE e.position > $1 ORDER BY e.position LIMIT $2",
                 {sql_integer(position), sql_integer(limit)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    out.assign(rows.size(), {});
    for (size_t i = 0; i < rows.size(); ++i) {
        RowReader row(rows[i]);
        read_event(row, out[i]);
    }
    return StoreStatus::Ok;
}

// The bound is in seconds, like created_at, and exclusive: an event made exactly at before stays.
// An event with a waiting delivery is kept however old it is, since the sender's queries join to
// it for the data to send. On failure deleted is not touched.
StoreStatus Store::purge_events(int64_t before, uint64_t& deleted) {
    int64_t changed = 0;
    const StoreStatus status = db_->run(
        "DELETE FROM events WHERE created_at < $1 AND NOT EXISTS (SELECT 1 FROM"
        " webhook_deliveries d WHERE d.event_position = events.position AND d.state = 'waiting')",
        {sql_integer(before)}, nullptr, &changed);
    if (status != StoreStatus::Ok) return status;
    deleted = static_cast<uint64_t>(changed);
    return StoreStatus::Ok;
}

// ---- endpoints -------------------------------------------------------------------------------

StoreStatus Store::add_endpoint(const EndpointRecord& w) {
    // The cursor starts at the newest stored position, so an endpoint is not sent the events from
    // before it was added. With the newest at 120 its first candidate is 121; with an empty table
    // the cursor is 0.
    return db_->run(
        "INSERT INTO webhook_endpoints (id, url_sealed, url_masked, secret_sealed, events,"
        " format, language, created_at, cursor) VALUES ($1, $2, $3, $4, $5, $6, $7, $8,"
        " (SELECT COALESCE(MAX(position), 0) FROM events))",
        {sql_text(w.id), sql_bytes(w.url_sealed), sql_text(w.url_masked),
         sql_bytes(w.secret_sealed), sql_text(w.events), sql_text(w.format), sql_text(w.language),
         sql_integer(w.created_at)},
        nullptr);
}

// The identifier breaks ties between endpoints made in the same second, which keeps the order
// stable from call to call.
StoreStatus Store::list_endpoints(std::vector<EndpointRecord>& out) {
    std::vector<SqlRow> rows;
    if (db_->run(
            "SELECT " + kEndpointColumns + " FROM webhook_endpoints w ORDER BY w.created_at, w.id",
            {}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    out.assign(rows.size(), {});
    for (size_t i = 0; i < rows.size(); ++i) {
        RowReader row(rows[i]);
        read_endpoint(row, out[i]);
    }
    return StoreStatus::Ok;
}

// Gives NotFound for an unknown identifier, and out is then unchanged.
StoreStatus Store::find_endpoint(const std::string& id, EndpointRecord& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT " + kEndpointColumns + " FROM webhook_endpoints w WHERE w.id = $1",
                 {sql_text(id)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    if (rows.empty()) return StoreStatus::NotFound;
    RowReader row(rows[0]);
    read_endpoint(row, out);
    return StoreStatus::Ok;
}

StoreStatus Store::remove_endpoint(const std::string& id) {
    int64_t changed = 0;
    const StoreStatus status =
        db_->run("DELETE FROM webhook_endpoints WHERE id = $1", {sql_text(id)}, nullptr, &changed);
    if (status != StoreStatus::Ok) return status;
    // A DELETE that matches no row still succeeds, so the count of changed rows is what tells an
    // unknown endpoint apart.
    return changed == 0 ? StoreStatus::NotFound : StoreStatus::Ok;
}

StoreStatus Store::rotate_endpoint_secret(const std::string& id, const std::string& secret_sealed,
                                          int64_t previous_until) {
    int64_t changed = 0;
    // The right-hand sides of an UPDATE read the row as it was before, so the old secret moves to
    // previous_secret_sealed even though secret_sealed is replaced in the same statement. One
    // earlier secret is kept: rotating from A to B and then to C leaves B as the previous one,
    // even if A's time had not run out.
    const StoreStatus status = db_->run(
        "UPDATE webhook_endpoints SET previous_secret_sealed = secret_sealed,"
        " previous_secret_until = $2, secret_sealed = $3 WHERE id = $1",
        {sql_text(id), sql_integer(previous_until), sql_bytes(secret_sealed)}, nullptr, &changed);
    if (status != StoreStatus::Ok) return status;
    return changed == 0 ? StoreStatus::NotFound : StoreStatus::Ok;
}

// An empty reason enables the endpoint, and any other text disables it. Enabling also clears the
// run of failures, so that old failures do not count against the endpoint afterwards. Disabling an
// endpoint that is already disabled replaces its time and reason, unlike the guarded update in
// outcome_statements.
StoreStatus Store::set_endpoint_disabled(const std::string& id, const std::string& reason,
                                         int64_t now) {
    return in_transaction(*db_, [&] {
        int64_t changed = 0;
        const StoreStatus status =
            reason.empty()
                ? db_->run(
                      "UPDATE webhook_endpoints SET disabled_at = NULL, disabled_reason = '',"
                      " failures_in_a_row = 0, first_failure_at = NULL WHERE id = $1",
                      {sql_text(id)}, nullptr, &changed)
                : db_->run(
                      "UPDATE webhook_endpoints SET disabled_at = $2, disabled_reason = $3"
                      " WHERE id = $1",
                      {sql_text(id), sql_integer(now), sql_text(reason)}, nullptr, &changed);
        if (status != StoreStatus::Ok) return StoreStatus::Failed;
        if (changed == 0) return StoreStatus::NotFound;
        if (!reason.empty()) return StoreStatus::Ok;
        // Deliveries that waited out the pause, or were put off to a later time by failures,
        // become due now. The transaction keeps this together with the enabling above.
        return db_->run(
            "UPDATE webhook_deliveries SET due_at = $2 WHERE endpoint_id = $1"
            " AND state = 'waiting'",
            {sql_text(id), sql_integer(now)}, nullptr);
    });
}

// ---- deliveries ------------------------------------------------------------------------------

namespace {

// The bodies of the sender's operations, each run inside a transaction its caller holds.

StoreStatus fan_out_in(Database& db, int64_t now, int64_t limit, int64_t max_waiting,
                       FanOutResult& out) {
    // For each enabled endpoint behind the newest event, this takes the next events after its
    // cursor, adds a waiting delivery for those it subscribes to, moves the cursor and trims the
    // backlog.
    const bool postgres = db.dialect() == Dialect::Postgres;
    // The endpoints' rows are held until the end, so that two instances never fan the same
    // events out twice.
    std::vector<SqlRow> endpoints;
    // The order by identifier makes instances take the row locks in the same order. FOR UPDATE
    // names w because PostgreSQL cannot lock rows of the aggregate subquery newest.
    if (db.run(std::string("SELECT w.id, w.cursor, w.events FROM webhook_endpoints w,"
                           " (SELECT COALESCE(MAX(position), 0) AS p FROM events) newest"
                           " WHERE w.disabled_at IS NULL AND w.cursor < newest.p ORDER BY w.id") +
                   (postgres ? " FOR UPDATE OF w" : ""),
               {}, &endpoints) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    for (const SqlRow& endpoint : endpoints) {
        RowReader row(endpoint);
        const std::string id = row.text();
        const int64_t cursor = row.number();
        // The commas at both ends make the LIKE below match whole names. The list "case.deleted"
        // becomes ",case.deleted,", which contains ",case.deleted," but not ",case.del,".
        const std::string types = "," + row.text() + ",";
        std::vector<SqlRow> last;
        // The batch is cut by number of events, not by distance, as positions can have gaps. With
        // the cursor at 40, a limit of 100 and unbroken positions up to 200, MAX gives 140 and
        // COUNT gives 100.
        if (db.run("SELECT MAX(position), COUNT(*) FROM (SELECT position FROM events"
                   " WHERE position > $1 ORDER BY position LIMIT $2) next",
                   {sql_integer(cursor), sql_integer(limit)}, &last) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        // MAX over no rows is NULL, so there is nothing to fan out to this endpoint.
        if (last.empty() || !last[0][0]) continue;
        const int64_t upto = std::atoll(last[0][0]->c_str());
        // A full batch may have more events behind it, so the caller is told to come again. If the
        // batch happened to end at the newest event, the next pass finds nothing.
        if (std::atoll(last[0][1].value_or("0").c_str()) >= limit) out.more = true;
        int64_t made = 0;
        int64_t failed = 0;
        // The cursor moves to the end of the batch even where no type matched, so unwanted events
        // are not examined again. The INSERT and the cursor must commit together: the deliveries
        // alone would be made twice, the cursor alone would lose them.
        if (db.run("INSERT INTO webhook_deliveries (endpoint_id, event_position, case_id, state,"
                   " due_at) SELECT CAST($1 AS TEXT), e.position, e.case_id, 'waiting',"
                   " CAST($4 AS BIGINT) FROM events e WHERE e.position > $2 AND e.position <= $3"
                   " AND e.type <> 'webhook.test' AND $5 LIKE ('%,' || e.type || ',%')",
                   {sql_text(id), sql_integer(cursor), sql_integer(upto), sql_integer(now),
                    sql_text(types)},
                   nullptr, &made) != StoreStatus::Ok ||
            db.run("UPDATE webhook_endpoints SET cursor = $2 WHERE id = $1",
                   {sql_text(id), sql_integer(upto)}, nullptr) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        out.added += made;
        // With nothing added the backlog has not grown here, so trimming is skipped. Otherwise,
        // with 1003 waiting and a bound of 1000, the three with the lowest positions fail. The
        // CASE keeps the LIMIT from going below zero, which SQLite takes as no limit and
        // PostgreSQL rejects. Claimed deliveries count as waiting too, and lose their lease if
        // they are among those failed.
        if (made == 0) continue;
        // Beyond the bound the oldest waiting fail, counted on the endpoint.
        if (db.run("UPDATE webhook_deliveries SET state = 'failed', lease_until = NULL,"
                   " last_error = 'too many deliveries waiting' WHERE id IN (SELECT id FROM"
                   " webhook_deliveries WHERE endpoint_id = $1 AND state = 'waiting'"
                   " ORDER BY event_position LIMIT (SELECT CASE WHEN COUNT(*) > $2 THEN"
                   " COUNT(*) - $2 ELSE 0 END FROM webhook_deliveries"
                   " WHERE endpoint_id = $1 AND state = 'waiting'))",
                   {sql_text(id), sql_integer(max_waiting)}, nullptr, &failed) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        // The loss is both added to the endpoint's stored total and reported to the caller for
        // this pass.
        if (failed > 0) {
            if (db.run("UPDATE webhook_endpoints SET dropped = dropped + $2 WHERE id = $1",
                       {sql_text(id), sql_integer(failed)}, nullptr) != StoreStatus::Ok) {
                return StoreStatus::Failed;
            }
            out.dropped.emplace_back(id, failed);
        }
    }
    return StoreStatus::Ok;
}

StoreStatus claim_in(Database& db, const std::vector<std::pair<std::string, int64_t>>& wanted,
                     int64_t now, int64_t lease, std::vector<ClaimedDelivery>& out) {
    // Claiming has two stages: updates that set a lease and return the identifiers, then one query
    // that reads those deliveries with their events.
    if (wanted.empty()) return StoreStatus::Ok;
    const Dialect dialect = db.dialect();
    // $1 the endpoint, $2 how many, $3 the lease; $4 now on SQLite.
    const std::string clock = now_sql(dialect, "$4");
    // An endpoint's oldest due deliveries that no one holds, tests and the rest each read along
    // the endpoint's own index; on PostgreSQL rows another instance is claiming are skipped.
    const auto claim = [&clock, dialect](const char* single_try) {
        // A lease that has run out no longer protects a delivery, so one held by a sender that
        // stopped is claimed again. With a clock of 1000 and a lease of 60, lease_until is 1060
        // and the delivery can be taken again from 1061, as the comparison is strict.
        const std::string due =
            "SELECT d.id FROM webhook_deliveries d WHERE d.endpoint_id = $1"
            " AND d.state = 'waiting' AND d.single_try = " +
            std::string(single_try) + " AND d.due_at <= " + clock +
            " AND (d.lease_until IS NULL OR d.lease_until < " + clock +
            ") ORDER BY d.event_position LIMIT $2" +
            (dialect == Dialect::Postgres ? " FOR UPDATE SKIP LOCKED" : "");
        return "UPDATE webhook_deliveries SET lease_until = " + clock + " + $3 WHERE id IN (" +
               due + ") RETURNING id";
    };
    const std::string tests = claim("1");
    const std::string rest = claim("0");
    std::vector<SqlStatement> statements;
    // The count applies to tests and to the rest separately, so a count of 5 can claim up to 10
    // deliveries for one endpoint. Keeping them apart means a long backlog does not hold up a
    // test.
    for (const auto& [endpoint, count] : wanted) {
        std::vector<SqlParam> params = {sql_text(endpoint), sql_integer(count), sql_integer(lease)};
        // The PostgreSQL text has no $4, since now_sql puts the server's clock there, so the
        // parameter is added for SQLite alone.
        if (dialect == Dialect::Sqlite) params.push_back(sql_integer(now));
        statements.push_back({tests, params, {}});
        // The parameters are moved here, after the statement above has taken its copy.
        statements.push_back({rest, std::move(params), {}});
    }
    if (db.run_all(statements, false, false) != StoreStatus::Ok) return StoreStatus::Failed;
    std::vector<std::string> ids;
    for (const SqlStatement& statement : statements) {
        for (const SqlRow& row : statement.rows) ids.push_back(row[0].value_or(""));
    }
    if (ids.empty()) return StoreStatus::Ok;
    std::vector<SqlRow> rows;
    // RETURNING promises no order, so the rows are sorted again by event position, across
    // endpoints. The columns of the delivery come before those of the event, as the two readers
    // below expect.
    if (db.run("SELECT " + kDeliveryColumns + ", " + kEventColumns +
                   " FROM webhook_deliveries d JOIN events e ON e.position = d.event_position"
                   " WHERE d.id IN (SELECT CAST(value AS BIGINT) FROM " +
                   (dialect == Dialect::Postgres
                        ? std::string("unnest(string_to_array($1, ',')) AS value")
                        : std::string("json_each('[' || $1 || ']')")) +
                   ") ORDER BY d.event_position",
               {sql_text(joined_ids(ids))}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    // Rows are appended after what out already holds, so existing entries keep their places.
    const size_t first = out.size();
    out.resize(first + rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        RowReader row(rows[i]);
        read_delivery(row, out[first + i].delivery);
        read_event(row, out[first + i].event);
    }
    return StoreStatus::Ok;
}

// The statements that write attempts' outcomes, their endpoints' state and claims given back.
std::vector<SqlStatement> outcome_statements(Dialect dialect,
                                             const std::vector<AttemptRecord>& attempts,
                                             const std::vector<EndpointUpdate>& endpoints,
                                             const std::vector<int64_t>& released, int64_t now) {
    // The order of the statements matters: an attempt writes its delivery's next due time first,
    // and an endpoint update may then bring that same delivery forward through all_due. Reversed,
    // the delivery just attempted would keep its later time.
    std::vector<SqlStatement> statements;
    if (!released.empty()) statements.push_back(release_statement(dialect, released));
    for (const AttemptRecord& a : attempts) {
        // The values replace what is stored, so failures is the new total and not an increment.
        // Clearing the lease ends the claim together with the outcome.
        statements.push_back(
            {"UPDATE webhook_deliveries SET state = $2, failures = $3, due_at = $4,"
             " lease_until = NULL, last_attempt_at = $5, last_status = $6, last_answer = $7,"
             " last_error = $8 WHERE id = $1",
             {sql_integer(a.delivery_id), sql_text(state_text(a.state)), sql_integer(a.failures),
              sql_integer(a.due_at), sql_integer(a.attempted_at), sql_optional(a.status),
              sql_text(a.answer), sql_text(a.error)},
             {}});
    }
    for (const EndpointUpdate& e : endpoints) {
        // A missing first_failure_at or last_attempt_at is written as NULL, which clears it, while
        // a missing last_success_at keeps the stored time through COALESCE.
        statements.push_back(
            {"UPDATE webhook_endpoints SET failures_in_a_row = $2, first_failure_at = $3,"
             " last_attempt_at = $4, last_success_at = COALESCE($5, last_success_at)"
             " WHERE id = $1",
             {sql_text(e.id), sql_integer(e.failures_in_a_row), sql_optional(e.first_failure_at),
              sql_optional(e.last_attempt_at), sql_optional(e.last_success_at)},
             {}});
        if (e.all_due) {
            // Deliveries already due keep their earlier time; those set for later are moved to
            // now.
            statements.push_back(
                {"UPDATE webhook_deliveries SET due_at = $2 WHERE endpoint_id = $1"
                 " AND state = 'waiting' AND due_at > $2",
                 {sql_text(e.id), sql_integer(now)},
                 {}});
        }
        if (e.disable_reason) {
            // The condition on disabled_at keeps the first time and reason if the endpoint has
            // been disabled in the meantime.
            statements.push_back(
                {"UPDATE webhook_endpoints SET disabled_at = $2,"
                 " disabled_reason = $3 WHERE id = $1 AND disabled_at IS NULL",
                 {sql_text(e.id), sql_integer(now), sql_text(*e.disable_reason)},
                 {}});
        }
    }
    return statements;
}

}  // namespace

// The pass fills a local result that is handed over on success, so a failed transaction does not
// report deliveries or drops that were not kept.
StoreStatus Store::fan_out(int64_t now, int64_t limit, int64_t max_waiting, FanOutResult& out) {
    FanOutResult result;
    const StoreStatus status =
        in_transaction(*db_, [&] { return fan_out_in(*db_, now, limit, max_waiting, result); });
    if (status == StoreStatus::Ok) out = std::move(result);
    return status;
}

StoreStatus Store::claim_deliveries(const std::vector<std::pair<std::string, int64_t>>& wanted,
                                    int64_t now, int64_t lease, std::vector<ClaimedDelivery>& out) {
    // Unlike fan_out, this empties out first, so after a failure the caller holds no deliveries
    // from an earlier call.
    out.clear();
    if (wanted.empty()) return StoreStatus::Ok;
    std::vector<ClaimedDelivery> claimed;
    const StoreStatus status =
        in_transaction(*db_, [&] { return claim_in(*db_, wanted, now, lease, claimed); });
    if (status == StoreStatus::Ok) out = std::move(claimed);
    return status;
}

// The lease is cleared by identifier without checking who holds it, so callers must pass
// deliveries they claimed themselves. An empty list is Ok without reaching the database.
StoreStatus Store::release_deliveries(const std::vector<int64_t>& ids) {
    if (ids.empty()) return StoreStatus::Ok;
    const SqlStatement release = release_statement(db_->dialect(), ids);
    return db_->run(release.sql, release.params, nullptr);
}

StoreStatus Store::record_attempts(const std::vector<AttemptRecord>& attempts,
                                   const std::vector<EndpointUpdate>& endpoints,
                                   const std::vector<int64_t>& released, int64_t now) {
    std::vector<SqlStatement> statements =
        outcome_statements(db_->dialect(), attempts, endpoints, released, now);
    if (statements.empty()) return StoreStatus::Ok;
    // This path is not wrapped in in_transaction, unlike the others that run several statements,
    // so the rollback after a failure is made here.
    const StoreStatus status = db_->run_all(statements, true, true);
    if (status != StoreStatus::Ok) db_->rollback();
    return status;
}

// One round of the sender in a single transaction: outcomes, then fan-out if asked for, then new
// claims. The order lets the claim see deliveries just released, made due or added. If a step
// fails, the later ones are not run and out is left as it was.
StoreStatus Store::exchange_deliveries(const SenderExchange& in, int64_t now,
                                       SenderExchangeResult& out) {
    SenderExchangeResult result;
    const StoreStatus status = in_transaction(*db_, [&] {
        std::vector<SqlStatement> statements =
            outcome_statements(db_->dialect(), in.attempts, in.endpoints, in.released, now);
        if (!statements.empty() && db_->run_all(statements, false, false) != StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        if (in.fan_out && fan_out_in(*db_, now, in.fan_out_limit, in.max_waiting, result.fanned) !=
                              StoreStatus::Ok) {
            return StoreStatus::Failed;
        }
        return claim_in(*db_, in.claim, now, in.lease, result.claimed);
    });
    if (status == StoreStatus::Ok) out = std::move(result);
    return status;
}

// Looks up one delivery without its event; an unknown identifier gives NotFound and leaves out
// alone.
StoreStatus Store::find_delivery(int64_t id, DeliveryRecord& out) {
    std::vector<SqlRow> rows;
    if (db_->run("SELECT " + kDeliveryColumns + " FROM webhook_deliveries d WHERE d.id = $1",
                 {sql_integer(id)}, &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    if (rows.empty()) return StoreStatus::NotFound;
    RowReader row(rows[0]);
    read_delivery(row, out);
    return StoreStatus::Ok;
}

StoreStatus Store::list_deliveries(const std::string& endpoint_id, DeliveryState state,
                                   int64_t limit, std::vector<ClaimedDelivery>& out) {
    std::vector<SqlRow> rows;
    // Sorting from the newest position down makes the limit keep the latest deliveries. The state
    // is compared as the word state_text gives, the same one the updates write.
    if (db_->run("SELECT " + kDeliveryColumns + ", " + kEventColumns +
                     " FROM webhook_deliveries d JOIN events e ON e.position = d.event_position"
                     " WHERE d.endpoint_id = $1 AND d.state = $2"
                     " ORDER BY d.event_position DESC LIMIT $3",
                 {sql_text(endpoint_id), sql_text(state_text(state)), sql_integer(limit)},
                 &rows) != StoreStatus::Ok) {
        return StoreStatus::Failed;
    }
    out.assign(rows.size(), {});
    for (size_t i = 0; i < rows.size(); ++i) {
        RowReader row(rows[i]);
        read_delivery(row, out[i].delivery);
        read_event(row, out[i].event);
    }
    return StoreStatus::Ok;
}

// Puts a failed delivery back in the queue, due now and with its count of failures at zero. A
// delivery that is waiting or delivered gives NotFound, just like an unknown identifier. The
// details of the last attempt stay until the next one overwrites them.
StoreStatus Store::retry_delivery(int64_t id, int64_t now) {
    int64_t changed = 0;
    const StoreStatus status = db_->run(
        "UPDATE webhook_deliveries SET state = 'waiting', failures = 0, due_at = $2,"
        " lease_until = NULL WHERE id = $1 AND state = 'failed'",
        {sql_integer(id), sql_integer(now)}, nullptr, &changed);
    if (status != StoreStatus::Ok) return status;
    return changed == 0 ? StoreStatus::NotFound : StoreStatus::Ok;
}

StoreStatus Store::replay_deliveries(const std::string& endpoint_id, int64_t from, int64_t to,
                                     int64_t now, int64_t& replayed) {
    // Set before the query, so a failed call does not leave a count from an earlier one.
    replayed = 0;
    // Both delivered and failed deliveries are sent again, while waiting ones keep their due time
    // and failures. The range is in seconds and includes both ends. Existing delivery rows are
    // reset and none are added, so an event that was not fanned out to this endpoint is not sent
    // by a replay.
    return db_->run(
        "UPDATE webhook_deliveries SET state = 'waiting', failures = 0, due_at = $4,"
        " lease_until = NULL WHERE endpoint_id = $1 AND state <> 'waiting' AND event_position IN"
        " (SELECT position FROM events WHERE created_at >= $2 AND created_at <= $3)",
        {sql_text(endpoint_id), sql_integer(from), sql_integer(to), sql_integer(now)}, nullptr,
        &replayed);
}

}  // namespace store
