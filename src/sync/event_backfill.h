// The event backfill: after a bootstrap from a checkpoint the projections are complete but the log lacks
// the relay events up to the checkpoint's frontier. The web application fetches them and hands them over
// with their relay sequence numbers; they are stored as remote, confirmed events without the projector
// (the restored tables already contain them), the "events-backfill" cursor follows the largest number
// received, and once it reaches the frontier the log is complete again and stale projections are caught
// up. Open while sync_profile row 1 says log_complete 0 with a frontier.
//
// Store functions on the connection held under the `Db` lock for their whole work; the two that may
// catch up take the data directory. Failures are thrown as CommandError; a failed append or settle rolls
// back whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::sync {

// The log target of the checkpoint and backfill store.
inline constexpr std::string_view kCheckpointsTarget = "quire_mark_desktop_lib::storage::checkpoints";

// An open backfill.
struct BackfillStatus {
  std::int64_t frontier_seq = 0;  // the relay sequence number to reach
  std::int64_t cursor = 0;        // the largest sequence number appended so far
  bool complete = false;          // cursor >= frontier_seq
  friend bool operator==(const BackfillStatus&, const BackfillStatus&) = default;
};

constexpr auto describe_record(json::RecordTag<BackfillStatus>) {
  using namespace qm::json;
  return record<BackfillStatus>("BackfillStatus", Unknown::ignore,
                                member("frontierSeq", &BackfillStatus::frontier_seq),
                                member("cursor", &BackfillStatus::cursor),
                                member("complete", &BackfillStatus::complete));
}

// The outcome of one batch.
struct BackfillReport {
  std::uint64_t appended = 0;  // events of the batch new to the log
  std::int64_t cursor = 0;     // the cursor after the batch
  bool complete = false;       // the batch closed the backfill
  bool replayed = false;       // closing it brought stale projections up to date
  friend bool operator==(const BackfillReport&, const BackfillReport&) = default;
};

constexpr auto describe_record(json::RecordTag<BackfillReport>) {
  using namespace qm::json;
  return record<BackfillReport>("BackfillReport", Unknown::ignore,
                                member("appended", &BackfillReport::appended),
                                member("cursor", &BackfillReport::cursor),
                                member("complete", &BackfillReport::complete),
                                member("replayed", &BackfillReport::replayed));
}

// `backfill_status`: none when the log is complete (or no profile row) or there is no frontier; the
// cursor text that does not parse (or no cursor) counts as 0.
std::optional<BackfillStatus> backfill_status(sql::Connection& conn);

// `backfill_events`: "internal" "backfill: events and seqs differ in length" first; then
// "sync/checkpoint-precondition" "no backfill is open on this device"; then in one transaction each event
// in order: a sequence number past the frontier fails the whole call ("backfill received seq <s> past
// the frontier <f>"); an event whose stamp another event holds is skipped (not stored, not counted, no
// push state; a warning names both ids); every other one is stored as remote with its number (counted
// when new) and the cursor keeps the largest number. The cursor is written, and when it has reached the
// frontier the backfill closes: log_complete 1, no frontier, and a catch-up when the projections are
// stale (replayed unless it had to wait). Snapshot files the catch-up drops go after the commit.
BackfillReport backfill_events(sql::Connection& conn, const std::filesystem::path& data_dir,
                               std::span<const events::EventRow> events, std::span<const std::int64_t> seqs);

// `settle_backfill`: none without a backfill; the status unchanged while the cursor is below the
// frontier; otherwise closes it as backfill_events does (the cursor row untouched) and answers the
// status with complete true.
std::optional<BackfillStatus> settle_backfill(sql::Connection& conn, const std::filesystem::path& data_dir);

}  // namespace qm::sync
