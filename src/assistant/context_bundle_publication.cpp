/*
 * Hands out a revision of the context sources and publishes a bundle only if that revision still
 * holds. The caller reads the revision, assembles the bundle, then passes the same text to
 * publish_context_bundle, which compares it again under the write lock and appends the event. The
 * revision comes from a single clock row, created on first use.
 */
#include "assistant/context_bundle_publication.h"

#include "assistant/context_bundle.h"
#include "assistant/context_bundle_queries.h"
#include "assistant/profile_migration.h"
#include "core/command_error.h"
#include "core/hex.h"
#include "core/transaction.h"
#include "db/query.h"
#include "events/event_log.h"
#include "events/local_event_guard.h"
#include "json/encode.h"
#include "json/value.h"

namespace qm::assistant {

namespace {

constexpr std::string_view kPublishedType = "context.bundlePublished";
constexpr std::string_view kBundleAggregate = "contextBundle";

CommandError stale_proof() { return CommandError::memory_conflict("Context source proof is no longer current"); }

std::string source_revision_text(const ContextSourceClock& clock) {
  return "cbsource1:" + clock.generation + ":" + std::to_string(clock.counter);
}

bool is_generation(std::string_view text) { return is_lower_hex(text, 32); }

}  // namespace

std::string current_context_source_revision(sql::Connection& conn) {
  // An existing row is left as it is; a new one gets 16 random bytes as 32 hex digits. Being a
  // write, this turns the deferred transaction of read_context_bundle_source_revision into a
  // writing one.
  db::execute_cached(conn,
                     "INSERT OR IGNORE INTO context_bundle_source_clock(id,generation,counter) "
                     "VALUES(1,lower(hex(randomblob(16))),0)",
                     {});
  return source_revision_text(query_context_source_clock_current(conn));
}

void check_context_source_revision(sql::Connection& conn, std::string_view revision) {
  check_profile_migration(conn);
  const std::optional<ContextSourceClock> clock = query_context_source_clock(conn);
  if (!clock || !is_generation(clock->generation) || clock->counter < 0) throw stale_proof();
  if (source_revision_text(*clock) != revision) throw stale_proof();
}

std::string read_context_bundle_source_revision(sql::Connection& conn) {
  return sql::in_deferred_transaction(conn, [&] {
    check_profile_migration(conn);
    return current_context_source_revision(conn);
  });
}

BundlePublication publish_context_bundle(sql::Connection& conn, const events::EventRow& event,
                                         std::string_view expected_read_revision) {
  const Bundle bundle = build_context_bundle(event.payload);
  // The payload has been validated by now, so bundle.version is a proven digest and the aggregate
  // id can be held against it.
  if (event.type != kPublishedType || event.aggregate_type != kBundleAggregate ||
      event.aggregate_id != bundle.version || event.created_at)
    throw CommandError::memory_invalid_input("Invalid bundle publication envelope");

  // Takes the write lock at once, so no other connection can change the sources between the
  // comparison and the append.
  return sql::in_immediate_transaction(conn, [&] {
    check_profile_migration(conn);
    if (current_context_source_revision(conn) != expected_read_revision)
      throw CommandError::memory_conflict("Context sources changed during assembly");
    events::check_local_decision_clock(conn, event);
    // Comes after the revision check: republishing a known version under an outdated revision is a
    // conflict, not an unchanged answer.
    if (query_context_bundle_version_exists(conn, bundle.version)) return BundlePublication{bundle.version, false};
    // The bundle is stored in its record's object form, whatever form it came in: every reader of the log
    // takes a payload that is an object, and the array form is the same bundle (its version says so).
    events::EventRow stored = event;
    stored.payload = json::parse_json(json::encode_json_text(bundle));
    events::append_and_apply_event(conn, stored, "Incomplete bundle publication");
    return BundlePublication{bundle.version, true};
  });
}

}  // namespace qm::assistant
