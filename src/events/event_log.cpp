#include "events/event_log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>

#include "core/command_error.h"
#include "core/log.h"
#include "blobs/blob_file_removals.h"
#include "events/checkpoint_services.h"
#include "events/event_queries.h"
#include "events/event_rules.h"
#include "events/log_completeness.h"
#include "events/log_transaction.h"
#include "events/projection_state.h"
#include "events/projector.h"
#include "db/data_dir.h"
#include "db/local_device.h"
#include "json/writer.h"
#include "db/query.h"

namespace qm::events {

using db::Row;

// ---- the annotation source seam -----------------------------------------------------------------------

namespace {
std::atomic<AnnotationSourceCheck> g_annotation_source_check{nullptr};
}  // namespace

void install_annotation_source_check(AnnotationSourceCheck check) { g_annotation_source_check.store(check); }

void check_annotation_source(sql::Connection& conn, const EventRow& event) {
  if (AnnotationSourceCheck check = g_annotation_source_check.load()) check(conn, event);
}

// ---- writing ----------------------------------------------------------------------------------------

std::string payload_text(const nlohmann::json& payload) {
  try {
    return json::write_json(payload);
  } catch (const std::exception& e) {
    throw map_json_error(e.what());
  }
}

namespace {

// The id of the stored event holding this stamp, if any.
std::optional<std::string> event_id_at_stamp(sql::Connection& conn, const Hlc& hlc) {
  sql::CachedStatement st = db::prepare_cached_statement(
      conn, "SELECT id FROM domain_events WHERE hlc_wall_ms=?1 AND hlc_counter=?2 AND hlc_device=?3");
  return db::query_row_optional(*st, {hlc.wall_ms, hlc.counter, hlc.device_id},
                                     [](const Row& row) { return row.text(0); });
}

// The columns and values of a stored event; the defaults the log fills in for absent values are here.
constexpr std::string_view kInsertEventTail =
    "INTO domain_events (id, type, schema_version, hlc_wall_ms, hlc_counter, hlc_device, "
    "aggregate_type, aggregate_id, payload_json, actor_id, origin, created_at) VALUES (?1, ?2, COALESCE(?3, 1), "
    "?4, ?5, ?6, ?7, ?8, ?9, COALESCE(?10, 'local'), COALESCE(?11, 'user'), "
    "COALESCE(?12, strftime('%Y-%m-%dT%H:%M:%fZ', ?4 / 1000.0, 'unixepoch')))";

// A checkpoint is stamped after this event, so the event is no part of it.
bool checkpoint_stamped_after(sql::Connection& conn, const Hlc& hlc) {
  sql::CachedStatement st = db::prepare_cached_statement(
      conn,
      "SELECT EXISTS(SELECT 1 FROM projection_checkpoints WHERE (hlc_wall_ms, hlc_counter, hlc_device) > (?1, ?2, ?3))");
  return db::query_row(*st, {hlc.wall_ms, hlc.counter, hlc.device_id}, [](const Row& row) { return row.integer(0) != 0; });
}

// A checkpoint holds the events up to its stamp that the log held when it was taken (a bootstrap one,
// those of the device that published it). A local event stored later below that stamp, from a page whose
// clock lags behind a checkpoint it has not seen, is in none of them: a catch-up from one would replay
// only what follows its stamp and undo the event, here and nowhere else. So the event drops every
// checkpoint stamped after it, as a remote event does when its batch stores it; the next catch-up starts
// from an older one or replays the whole log. While a backfill is open the log lacks what the checkpoints
// hold, so a catch-up can start only from one of them: a checkpoint left at or below the event still
// serves. When none is left, the projections keep what they show (this event applied on top) and are
// marked stale, as the bootstrap marks them for a local event before its checkpoint, so the closing
// backfill replays the whole log in stamp order. A checkpoint stamped exactly at the event is kept: the
// one event of that stamp is the one it holds. The snapshot files go at once, since the caller's commit
// lies beyond this call; a checkpoint whose row a rollback brings back without its file is dropped as
// unusable by the catch-up.
void drop_checkpoints_after_local_event(sql::Connection& conn, const Hlc& hlc) {
  if (!checkpoint_stamped_after(conn, hlc)) return;
  const std::optional<std::filesystem::path> data_dir = db::data_dir_of(conn);
  blobs::BlobFileRemovals removals;
  CheckpointServices& services = installed_checkpoint_services();
  const std::uint64_t dropped =
      services.drop_checkpoints_after(conn, data_dir.value_or(std::filesystem::path()), hlc, std::nullopt, removals);
  if (dropped > 0 && !log_complete(conn) && !services.latest_checkpoint_for_schema(conn))
    set_projections_stale(conn, true);
  // Without a file the database has no data folder whose blobs could be named.
  if (data_dir) removals.remove_files();
}

// What the door refuses of an event about to be stored: the refusal a local caller gets, and the reason
// a peer's event is left out for.
struct EventRefusal {
  CommandError error;
  std::string reason;
};

// In this order: its envelope breaking a rule of the log's readers ("internal" "event <id> not stored:
// <the rule's text>"), then its domain's own refusal (event_admission_refusal), then a payload that is no
// object, which the log's readers refuse too: the domain's words come before the log's, so that the page
// gets the error its command gives.
std::optional<EventRefusal> event_refusal(const EventRow& event) {
  const auto not_stored = [&](std::string_view text) {
    return EventRefusal{internal_error("event " + item_text(event.id) + " not stored: " + std::string(text)),
                        std::string(text)};
  };
  if (const std::optional<std::string_view> fault = event_row_envelope_fault(event)) return not_stored(*fault);
  if (std::optional<CommandError> refusal = event_admission_refusal(event)) {
    std::string reason = refusal->message;
    return EventRefusal{std::move(*refusal), std::move(reason)};
  }
  if (!event.payload.is_object()) return not_stored(kEventPayloadNotObject);
  return std::nullopt;
}

}  // namespace

bool insert_domain_event(sql::Connection& conn, const EventRow& event, bool remote,
                         std::optional<std::int64_t> remote_seq) {
  if (const std::optional<std::string_view> outside = db::wall_outside_the_log(event.hlc.wall_ms)) {
    if (!remote) {
      throw internal_error("event " + item_text(event.id) + " not stored: its wall time " +
                           std::to_string(event.hlc.wall_ms) + " ms lies " + std::string(*outside));
    }
    // A peer whose clock is that far off cannot be followed; storing its event would hold every later
    // local stamp past it, or fail the whole batch on a time text the log cannot write. Its relay
    // sequence still counts as pulled: no push state refers to it.
    log::warn(kEventsTarget, "remote event {} of device {} left out: its stamp (wall {} ms, counter {}) lies {}",
              item_text(event.id), item_text(event.hlc.device_id), event.hlc.wall_ms, event.hlc.counter, *outside);
    return false;
  }
  if (std::optional<EventRefusal> refusal = event_refusal(event);
      refusal && !query_event_exists_for_log(conn, event.id)) {
    // An event the log's readers cannot take (the open of a backup, the restore plan), or one its domain
    // refuses, never enters it: a local one is refused, a peer's is left out with a warning and its batch
    // goes on, as it would stop this device's sync for good. An event the log already holds (an earlier
    // build stored it) is no new entry: it is the duplicate the insert below skips.
    if (!remote) throw std::move(refusal->error);
    log::warn(kEventsTarget, "remote event {} of device {} left out: {}", item_text(event.id),
              item_text(event.hlc.device_id), item_text(refusal->reason));
    return false;
  }
  const std::string payload = payload_text(event.payload);
  const db::Params values = {event.id,           event.type,           event.schema_version, event.hlc.wall_ms,
                             event.hlc.counter,  event.hlc.device_id,  event.aggregate_type, event.aggregate_id,
                             payload,            event.actor_id,       event.origin,         event.created_at};

  // Every statement here comes from the connection's cache: preparing the INSERT compiles the
  // change-feed triggers of `domain_events` into it, which costs far more than running it.
  static const std::string kInsertOrIgnore = "INSERT OR IGNORE " + std::string(kInsertEventTail);
  sql::CachedStatement insert = db::prepare_cached_statement(conn, kInsertOrIgnore);
  bool inserted = db::execute(*insert, values) == 1;

  if (!inserted) {
    // OR IGNORE also drops an event whose stamp another event already holds; that loses data the sender
    // meant to keep, so it must at least be visible.
    if (std::optional<std::string> holder = event_id_at_stamp(conn, event.hlc); holder && *holder != event.id) {
      log::warn(kEventsTarget,
                "event {} skipped: its stamp ({}, {}, {}) is already held by event {}", event.id, event.hlc.wall_ms,
                event.hlc.counter, event.hlc.device_id, *holder);
    } else if (!holder && !query_event_exists_for_log(conn, event.id)) {
      // Neither the event nor its stamp is there: OR IGNORE swallowed another constraint (a time text the
      // log cannot write, say). The plain insert names it.
      try {
        sql::Statement plain = db::prepare_statement(conn, "INSERT " + std::string(kInsertEventTail));
        inserted = db::execute(plain, values) == 1;
      } catch (const CommandError& e) {
        throw new_app_error_owned(e.code, "event " + item_text(event.id) + " not stored: " + e.message);
      }
    }
  }

  if (inserted && !remote) {
    db::execute_cached(conn,
                            "INSERT OR IGNORE INTO event_sync_state (event_id, updated_at) VALUES (?1, "
                            "strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
                            {event.id});
    drop_checkpoints_after_local_event(conn, event.hlc);
  }

  if (remote_seq) {
    db::execute_cached(
        conn,
        "INSERT INTO event_sync_state (event_id, push_state, remote_id, pushed_at, last_error, updated_at) "
        "VALUES (?1, 'synced', ?2, strftime('%Y-%m-%dT%H:%M:%fZ','now'), NULL, "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
        "ON CONFLICT(event_id) DO UPDATE SET push_state = 'synced', remote_id = excluded.remote_id, "
        "pushed_at = COALESCE(event_sync_state.pushed_at, excluded.pushed_at), last_error = NULL, "
        "updated_at = excluded.updated_at",
        {event.id, std::to_string(*remote_seq)});
  }
  return inserted;
}

CommitReport append_and_apply_events(sql::Connection& conn, std::span<const EventRow> events) {
  CommitReport report;
  for (const EventRow& event : events) {
    if (!insert_domain_event(conn, event, /*remote=*/false, std::nullopt)) continue;
    check_annotation_source(conn, event);
    if (apply_domain_event(conn, event)) ++report.applied;
    ++report.appended;
  }
  return report;
}

void append_and_apply_event(sql::Connection& conn, const EventRow& event, std::string_view incomplete) {
  const CommitReport report = append_and_apply_events(conn, std::span(&event, 1));
  if (report.appended != 1 || report.applied != 1) throw internal_error(std::string(incomplete));
}

CommitReport commit_events_tx(sql::Connection& conn, std::span<const EventRow> events) {
  return in_log_transaction(conn, [&] { return append_and_apply_events(conn, events); });
}

void append_events_tx(sql::Connection& conn, std::span<const EventRow> events) {
  in_log_transaction(conn, [&] {
    for (const EventRow& event : events) insert_domain_event(conn, event, /*remote=*/false, std::nullopt);
  });
}

// ---- reading ----------------------------------------------------------------------------------------

std::vector<EventRow> read_events_since(sql::Connection& conn, const std::optional<Hlc>& after) {
  if (!after) {
    sql::Statement st = db::prepare_statement(conn,
                                                   "SELECT * FROM domain_events\n"
                                                   "ORDER BY hlc_wall_ms, hlc_counter, hlc_device");
    return db::query_rows(st, {}, domain_event_from_row);
  }
  sql::Statement st = db::prepare_statement(conn,
                                                 "SELECT * FROM domain_events\n"
                                                 "WHERE (hlc_wall_ms, hlc_counter, hlc_device) > (?1, ?2, ?3)\n"
                                                 "ORDER BY hlc_wall_ms, hlc_counter, hlc_device");
  return db::query_rows(st, {after->wall_ms, after->counter, after->device_id}, domain_event_from_row);
}

std::vector<std::string> list_event_aggregate_ids(sql::Connection& conn, std::span<const std::string> types) {
  std::vector<std::string> ids;
  if (types.empty()) return ids;

  // One placeholder per requested type (duplicates included); the types themselves are only bound.
  std::string sql =
      "SELECT DISTINCT aggregate_id FROM domain_events\n"
      "WHERE aggregate_id IS NOT NULL AND type IN (";
  for (std::size_t i = 0; i < types.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  sql::Statement st = db::prepare_statement(conn, sql);
  const int expected = st.bind_parameter_count();
  if (static_cast<std::size_t>(expected) != types.size())
    throw db::parameter_count_mismatch_error(static_cast<int>(types.size()), expected);
  for (std::size_t i = 0; i < types.size(); ++i) st.bind(static_cast<int>(i + 1), types[i]);
  while (st.step()) ids.push_back(Row(st).text(0));

  bool promoted = false;
  for (const std::string& type : types) promoted = promoted || type == "memory.promoted";
  if (promoted) {
    sql::Statement receipts =
        db::prepare_statement(conn, "SELECT DISTINCT value FROM onboarding_receipts, json_each(memory_ids_json)");
    for (std::string& id : db::query_rows(receipts, {}, [](const Row& row) { return row.text(0); }))
      ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace qm::events
