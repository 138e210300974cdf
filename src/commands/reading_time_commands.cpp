/*
 * Records reading time and answers queries about it. Accrue and position work on pending sessions,
 * which reading_sessions_pending reads back, and a flush then hands the store the events its
 * caller supplies. The load, scope and snapshot commands read the reading time, while import and
 * genesis bring it in from a wire record or record its starting state. Closing the sessions for a
 * backup is a separate path with its own store function.
 */
#include "commands/reading_time_commands.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_call.h"
#include "core/transaction.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "events/event_row.h"
#include "reading/pending_reading_sessions.h"
#include "reading/reading_backup_closure.h"
#include "reading/reading_time_genesis.h"
#include "reading/reading_time_snapshot.h"
#include "reading/reading_time_totals.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

namespace {

using events::EventRow;

}  // namespace

// The local day and hour arrive beside atEpochMs and are not derived from it here, so the time
// zone is the caller's choice.
shell::Reply reading_session_accrue(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto book_id = args.required<std::string>("bookId");
  const auto local_day = args.required<std::string>("localDay");
  const auto local_hour = args.required<std::int64_t>("localHour");
  const auto delta_ms = args.required<std::int64_t>("deltaMs");
  const auto at_epoch_ms = args.required<std::int64_t>("atEpochMs");
  const auto session = with_db(call, [&](sql::Connection& conn) {
    return reading::reading_session_accrue(conn, book_id, local_day, local_hour, delta_ms, at_epoch_ms);
  });
  return shell::ok_encoded(session);
}

shell::Reply reading_session_position(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto book_id = args.required<std::string>("bookId");
  const auto local_day = args.required<std::string>("localDay");
  const auto local_hour = args.required<std::int64_t>("localHour");
  const auto at_epoch_ms = args.required<std::int64_t>("atEpochMs");
  // Kept as raw JSON, so its shape is not checked at this step but left to the store function.
  const auto progress = args.required<nlohmann::json>("progress");
  const auto session = with_db(call, [&](sql::Connection& conn) {
    return reading::reading_session_position(conn, book_id, local_day, local_hour, at_epoch_ms, progress);
  });
  return shell::ok_encoded(session);
}

shell::Reply reading_sessions_pending(commands::CommandCall& call) {
  const auto sessions = with_db(call, [](sql::Connection& conn) { return reading::read_pending_reading_sessions(conn); });
  return shell::ok_encoded(sessions);
}

// The whole list is decoded before `Db` is taken, so one malformed event rejects the flush before
// any pending session is touched.
shell::Reply reading_session_flush(commands::CommandCall& call) {
  const auto events = call.args().required<std::vector<EventRow>>("events");
  const auto report =
      with_db(call, [&](sql::Connection& conn) { return reading::reading_session_flush_tx(conn, events); });
  return shell::ok_encoded(report);
}

shell::Reply reading_time_load(commands::CommandCall& call) {
  // The three tables are read in one transaction, so they come from one state of the database.
  const auto wire = with_db(call, [](sql::Connection& conn) {
    // The nullopt means no restriction to one book; reading_time_scope is the command that can
    // pass one.
    return sql::in_deferred_transaction(conn, [&] { return reading::load_reading_time(conn, std::nullopt); });
  });
  return shell::ok_encoded(wire);
}

shell::Reply reading_time_scope(commands::CommandCall& call) {
  const std::optional<std::string> book_id = call.args().optional<std::string>("bookId");
  const auto wire = with_db(call, [&](sql::Connection& conn) {
    // The view points into book_id, which stays alive until with_db has returned. An absent bookId
    // remains nullopt and is not turned into an empty id.
    return reading::reading_time_scope_tx(conn, book_id ? std::optional<std::string_view>(*book_id) : std::nullopt);
  });
  return shell::ok_encoded(wire);
}

// The record is decoded in full before the storage call, so a malformed one changes nothing.
shell::Reply reading_time_import(commands::CommandCall& call) {
  const auto wire = call.args().required<reading::ReadingTimeWire>("wire");
  with_db(call, [&](sql::Connection& conn) { reading::import_reading_time(conn, wire); });
  return shell::ok_null();
}

shell::Reply reading_time_genesis(commands::CommandCall& call) {
  const std::uint64_t count =
      with_db(call, [](sql::Connection& conn) { return reading::record_reading_time_genesis(conn); });
  // The count is written as JSON text directly: a count of 12 answers the bare number 12, without
  // quotes.
  return shell::OkJson{fmt::format("{}", count)};
}

// All criteria travel in one query record, so a new one belongs in ReadingTimeQuery and its
// decoder and needs no further argument here.
shell::Reply reading_time_snapshot(commands::CommandCall& call) {
  const auto query = call.args().required<reading::ReadingTimeQuery>("query");
  const auto snapshot = with_db(call, [&](sql::Connection& conn) { return reading::query_reading_time(conn, query); });
  return shell::ok_encoded(snapshot);
}

// The list is not const, unlike the one in reading_session_flush, because the body moves it into
// the store call. The body must therefore run only once: a second run would find a moved-from
// vector.
shell::Reply backup_close_reading_sessions(commands::CommandCall& call) {
  auto events = call.args().required<std::vector<EventRow>>("events");
  const auto committed = with_db(call, [&](sql::Connection& conn) {
    return reading::close_pending_reading_sessions_for_backup(conn, std::move(events));
  });
  return shell::ok_encoded(committed);
}

}  // namespace qm::commands
