// Event matching of a restore plan: every domain event of the staged backup (the source) is identified
// by its id and by its stamp against the live log (the target), through a digest of its whole stored
// envelope, and the outcome lands in `event_matches` of the plan database. The envelope digest walks the
// twelve stored columns and the payload's canonical JSON encoding (object members in byte order of their
// keys, numbers as canonical digit/exponent texts), so two envelopes digest alike exactly when they hold
// the same values, whatever member order or number spelling the stored payload text has.
//
// Runs on the planning task's thread with the task checked out; the three connections are used from that
// thread only and nothing here locks. The matching writes only the plan database. Long walks call the
// caller's checkpoint (per event, per JSON value and per text slice), which throws to stop them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/capture_checkpoint.h"
#include "core/command_error.h"
#include "core/sha256.h"
#include "core/sqlite.h"
#include "db/query.h"
#include "restore/base/plan_side_databases.h"

namespace qm::restore {

// "db/error" "event identity planning encountered an invalid stored envelope", whatever the decoding
// error that led to it said (its text is not passed on).
CommandError invalid_event_envelope_error(const std::exception& cause);

// ---- the envelope digest ------------------------------------------------------------------------------

// The columns of a stored event in the order they are read and digested.
inline constexpr std::string_view kEventEnvelopeColumns =
    "id,type,schema_version,hlc_wall_ms,hlc_counter,hlc_device,aggregate_type,aggregate_id,payload_json,actor_id,"
    "origin,created_at";

// A number's canonical text: an optional "-", the significant digits without leading or trailing zeros,
// "e" and the decimal exponent ("100" -> "1e2", "1.5" -> "15e-1", "-0.0" -> "0e0"). Built from a decimal
// text such as the reader's own; an exponent that is malformed or overflows 64 bits is an invalid envelope.
std::string canonical_json_number_text(std::string_view decimal_text);
// The same for a number as the strict JSON reader holds it: an integer printed in plain decimal, a double
// as its shortest round-trip decimal text.
std::string canonical_json_number(const nlohmann::json& number);

// The tag "quiremark.backup.event-envelope.v1" and its zero byte.
void digest_event_envelope_tag(Sha256& hash);
// The canonical encoding of one JSON value (type byte, then its content), a checkpoint per value.
void digest_json_value(Sha256& hash, const nlohmann::json& value, const backup::Checkpoint& checkpoint);

// One column of the current event row as text of at most `limit` bytes: stored as TEXT, valid UTF-8.
// Otherwise an invalid envelope.
std::string read_event_text(const sql::Statement& row, int column, std::size_t limit);

// What reading one event yields.
struct EventEnvelope {
  std::string id;
  std::string hlc_device;
  std::string digest;  // 64 lower-case hex digits
  std::int64_t hlc_wall_ms = 0;
  std::int64_t hlc_counter = 0;
};

// Reads and checks the current row of a query selecting kEventEnvelopeColumns, and digests it. A column
// breaking its kind or limits is an invalid envelope; an integer column not stored as INTEGER fails with
// the query frame's conversion error.
EventEnvelope read_event_envelope(const sql::Statement& row, const backup::Checkpoint& checkpoint);

// ---- matching -----------------------------------------------------------------------------------------

struct EventMatchCounts {
  std::uint64_t new_events = 0;
  std::uint64_t existing_events = 0;
  std::uint64_t conflicting_events = 0;  // kinds 2, 3 and 4
  std::uint64_t id_conflicts = 0;        // kinds 2 and 4
  std::uint64_t clock_conflicts = 0;     // kinds 3 and 4
  friend bool operator==(const EventMatchCounts&, const EventMatchCounts&) = default;
};

// Matches every source event, in id order, against the target and inserts one event_matches row each.
// The plan's inserts run in a transaction of their own unless the plan connection is already in one.
// Writes nothing else. The first failure stops the matching.
EventMatchCounts record_event_matches(sql::Connection& source, sql::Connection& target, sql::Connection& plan,
                                      const backup::Checkpoint& checkpoint);

// One row of event_matches.
struct EventMatchEntry {
  std::string source_id;
  EventMatchKind kind = EventMatchKind::New;
  std::string source_digest;
  std::optional<std::string> id_target_digest;
  std::optional<std::string> clock_target_id;
  std::optional<std::string> clock_target_digest;
  friend bool operator==(const EventMatchEntry&, const EventMatchEntry&) = default;
};

// The six columns of an event_matches row; a kind outside 0 to 4 fails with "db/error" "Query is not
// read-only".
EventMatchEntry map_event_match_row(const db::Row& row);
// The matches after `after_source_id` (the empty text: from the start) in source id order, at most `limit`.
std::vector<EventMatchEntry> query_event_match_page(sql::Connection& plan, std::string_view after_source_id,
                                                    std::int64_t limit);

}  // namespace qm::restore
