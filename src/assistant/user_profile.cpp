/*
 * Guards summary writes with a revision computed from the stored summary and the id of the event
 * that last wrote the row. A write checks its event before touching the database, then does its
 * reads, its comparison and its append in one transaction. The profile row is not updated directly
 * here: append_profile_event stores and projects the event, after which the revision is read again
 * for the answer.
 */
#include "assistant/user_profile.h"

#include <nlohmann/json.hpp>

#include <tuple>

#include "assistant/book_classification.h"
#include "assistant/profile_migration.h"
#include "assistant/user_profile_queries.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/local_event_guard.h"
#include "events/log_completeness.h"
#include "events/projection_state.h"
#include "json/decode_error.h"
#include "json/encode.h"
#include "json/value.h"

namespace qm::assistant {

namespace {

constexpr std::string_view kProfileEventType = "profile.updated";
constexpr std::size_t kMaxSummaryUnits = 16000;

CommandError invalid_profile_operation() { return CommandError::memory_invalid_input("Invalid profile operation"); }

// The type and the absent aggregate every profile event shares.
bool is_profile_event(const events::EventRow& event) {
  return event.type == kProfileEventType && !event.aggregate_type && !event.aggregate_id;
}

// The one summary string of a commit or restore payload.
const std::string* summary_of(const nlohmann::json& payload) {
  // The size must be exactly 1, so a payload that also carries displayName or traits is refused
  // here, although the projection would accept it.
  if (!payload.is_object() || payload.size() != 1) return nullptr;
  const auto it = payload.find("summary");
  if (it == payload.end() || !it->is_string()) return nullptr;
  // Points into the payload, so the result is valid only while the event lives unchanged.
  return &it->get_ref<const std::string&>();
}

// What a legacy value_json holds: absent for JSON null (no summary at all), the decoded text of a JSON
// string, and any other text unchanged, so that ending the legacy state loses nothing it held.
std::optional<std::string> legacy_summary(const std::string& value_json) {
  // Both the bare text hello, which does not parse, and the quoted JSON string "hello" give the
  // summary hello; an object such as {"a":1} is kept as its raw text.
  nlohmann::json value;
  try {
    value = json::parse_json(value_json);
  } catch (const json::DecodeError&) {
    return value_json;
  }
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value_json;
}

}  // namespace

std::string profile_revision(const std::optional<std::string>& summary, const std::optional<std::string>& event_id) {
  // Because the event id is hashed too, text A written by event e1 and written again by e3 has two
  // different revisions. An event that changes only the display name or the traits also moves the
  // revision.
  return "profile2:" + sha256_hex(json::encode_json_text(std::tie(summary, event_id)));
}

ProfileSnapshot read_profile_revision(sql::Connection& conn) {
  sql::CachedStatement st =
      db::prepare_cached_statement(conn, "SELECT summary,updated_event_id FROM user_profile WHERE id='local'");
  struct Stored {
    std::optional<std::string> summary, event_id;
  };
  // A missing row and a row with both columns NULL end up as the same empty Stored, and so share
  // one revision.
  const Stored stored = db::query_row_optional(*st, {}, [](const db::Row& r) {
                          return Stored{r.optional_text(0), r.optional_text(1)};
                        }).value_or(Stored{});
  return ProfileSnapshot{stored.summary, profile_revision(stored.summary, stored.event_id)};
}

bool profile_summary_too_long(std::string_view summary) {
  // Exactly 16,000 units still fit, which is 8,000 characters when all of them lie above U+FFFF.
  return !utf16_within(summary, kMaxSummaryUnits);
}

ProfileSnapshot inspect_profile_tx(sql::Connection& conn) {
  return sql::in_deferred_transaction(conn, [&] {
    check_profile_migration(conn);
    return read_profile_revision(conn);
  });
}

ProfileWriteResult commit_profile_operation(sql::Connection& conn, const events::EventRow& event,
                                            std::string_view expected_revision, ProfileOperation operation) {
  events::parse_local_decision_envelope(event);
  if (!is_profile_event(event)) throw invalid_profile_operation();
  const std::string* summary = summary_of(event.payload);
  if (summary == nullptr) throw invalid_profile_operation();
  if (operation == ProfileOperation::commit && profile_summary_too_long(*summary)) throw invalid_profile_operation();
  // A malformed token is invalid input, while a well-formed but outdated one is a conflict, found
  // only inside the transaction.
  if (!is_revision_token(expected_revision, "profile2:")) throw invalid_profile_operation();

  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the profile between the revision test and the append.
  return sql::in_immediate_transaction(conn, [&] {
    check_profile_migration(conn);
    const ProfileSnapshot current = read_profile_revision(conn);
    if (current.revision != expected_revision) throw CommandError::memory_conflict("Profile changed since it was read");
    // The clock is checked before the comparison: a reused id or an old stamp is refused even when the
    // summary would not change.
    events::check_local_decision_clock(conn, event);
    // An absent summary equals no string, so the first summary written always counts as a change.
    if (current.summary == *summary) return ProfileWriteResult{false, current.revision};
    append_profile_event(conn, event);
    return ProfileWriteResult{true, read_profile_revision(conn).revision};
  });
}

ProfileInitializeResult initialize_profile(sql::Connection& conn, const events::EventRow& event) {
  events::parse_local_decision_envelope(event);
  if (!is_profile_event(event)) throw invalid_profile_operation();
  // The caller sends no text of its own: the summary is taken from the legacy row inside the
  // transaction.
  if (event.origin != "system" || !event.payload.is_object() || !event.payload.empty())
    throw invalid_profile_operation();

  return sql::in_immediate_transaction(conn, [&] {
    // Not the whole gate: its legacy test is the state this operation ends.
    if (events::projections_stale(conn)) throw CommandError::memory_conflict("Profile projection is awaiting replay");
    bool migrated = false;
    // Without a legacy row this call only reads, so repeating it after a finished migration
    // answers migrated false with the current snapshot.
    if (const std::optional<std::string> legacy = read_legacy_profile_value(conn)) {
      // The search for an earlier summary event below is conclusive only on a complete log; on a
      // partial one the legacy text could be appended although such an event exists.
      if (!events::log_complete(conn))
        throw CommandError::sync_log_incomplete("Profile migration requires complete summary history");
      // A log that already holds a summary carries the history; the legacy copy is only dropped.
      if (!query_profile_event_exists(conn)) {
        if (std::optional<std::string> summary = legacy_summary(*legacy)) {
          // The clock matters only when an event is really appended; merely dropping the legacy
          // row does not depend on the event's stamp.
          events::check_local_decision_clock(conn, event);
          events::EventRow appended = event;
          appended.payload = nlohmann::json::object({{"summary", std::move(*summary)}});
          append_profile_event(conn, appended);
          migrated = true;
        }
      }
      // Deleting in the same transaction as the append means a failure of either undoes both, so
      // the legacy text is neither lost nor migrated twice.
      db::execute_cached(conn, "DELETE FROM app_kv WHERE key=?1", {kLegacyProfileKey});
    }
    return ProfileInitializeResult{migrated, read_profile_revision(conn)};
  });
}

void append_profile_event(sql::Connection& conn, const events::EventRow& event) {
  events::append_and_apply_event(conn, event, "Incomplete profile commit");
}

std::optional<std::string> read_legacy_profile_value(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, "SELECT value_json FROM app_kv WHERE key=?1");
  return db::query_row_optional(st, {kLegacyProfileKey}, [](const db::Row& r) { return r.text(0); });
}

}  // namespace qm::assistant
