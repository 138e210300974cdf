// Events of other devices entering the log. The web application pulls them from the relay and hands
// them over in batches, each event with the relay's sequence number when it has one:
// - `stage_remote_events` only stores the new events and marks the projections stale;
// - `apply_remote_events` stores them and brings the projections up to date in the same transaction:
//   event by event when every new event is later than the whole log was, else by one catch-up;
// - `finish_staged_events` catches the projections up once for everything staged and clears the flag
//   (also run once at every start).
// Each newly stored event drops the projection checkpoints it makes wrong; their snapshot files are
// removed only after the transaction has committed.
//
// Each call is one transaction of its own on the connection the caller holds (the `Db` lock); a failure
// rolls it back whole and is thrown as CommandError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/sqlite.h"
#include "events/checkpoint_services.h"
#include "events/event_row.h"
#include "events/projection_replay.h"
#include "json/record.h"

namespace qm::events {

// The outcome of `apply_remote_events`. `replayed` and `deferred` are never both true.
struct RemoteApplyReport {
  std::uint64_t appended = 0;  // events newly stored
  std::uint64_t applied = 0;   // of those, applied one by one by the projector (0 after a catch-up)
  bool replayed = false;       // the projections were caught up instead
  bool deferred = false;       // a catch-up was needed while the log is still being backfilled
  friend bool operator==(const RemoteApplyReport&, const RemoteApplyReport&) = default;
};

constexpr auto describe_record(json::RecordTag<RemoteApplyReport>) {
  using namespace qm::json;
  return record<RemoteApplyReport>("RemoteApplyReport", Unknown::ignore,
                                   member("appended", &RemoteApplyReport::appended),
                                   member("applied", &RemoteApplyReport::applied),
                                   member("replayed", &RemoteApplyReport::replayed),
                                   member("deferred", &RemoteApplyReport::deferred));
}

// Relay sequence numbers, one per event at the same position; absent when the batch has none.
using RemoteSeqs = std::optional<std::vector<std::int64_t>>;

// Stores the batch (remote; no outbox entry), drops the checkpoints later than each new event and, when
// any event was new, marks the projections stale. Returns the number of new events. Seqs of another
// length than events: "internal" "stage_remote_events: events and seqs differ in length", before any work.
std::uint64_t stage_remote_events(sql::Connection& conn, const std::filesystem::path& data_dir,
                                  std::span<const EventRow> events, const RemoteSeqs& seqs,
                                  CheckpointServices& services = installed_checkpoint_services());

// Stores the batch like staging and projects it: the new events in stamp order one by one when the log
// was empty or every new event is later than its newest stamp, else one catch-up of all projections
// (deferred, with the flag set, while the log is still being backfilled). Length mismatch:
// "internal" "apply_remote_events: events and seqs differ in length".
RemoteApplyReport apply_remote_events(sql::Connection& conn, const std::filesystem::path& data_dir,
                                      std::span<const EventRow> events, const RemoteSeqs& seqs,
                                      CheckpointServices& services = installed_checkpoint_services());

// When the projections are marked stale: one catch-up, the flag cleared, committed, and its report.
// Absent (nothing written) when they are not stale, or when the catch-up must wait for the backfill.
std::optional<ProjectionRebuildReport> finish_staged_events(sql::Connection& conn,
                                                            const std::filesystem::path& data_dir,
                                                            CheckpointServices& services = installed_checkpoint_services());

}  // namespace qm::events
