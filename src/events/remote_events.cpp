#include "events/remote_events.h"

#include <algorithm>

#include "blobs/blob_file_removals.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "events/event_log.h"
#include "events/hlc.h"
#include "events/log_transaction.h"
#include "events/projection_state.h"
#include "events/projector.h"
#include "db/query.h"

namespace qm::events {

namespace {

void check_seq_length(std::span<const EventRow> events, const RemoteSeqs& seqs, std::string_view command) {
  if (seqs && seqs->size() != events.size())
    throw internal_error(std::string(command) + ": events and seqs differ in length");
}

std::optional<std::int64_t> seq_at(const RemoteSeqs& seqs, std::size_t i) {
  if (!seqs) return std::nullopt;
  return (*seqs)[i];
}

// Stores each event of the batch as a remote one and drops the checkpoints every new event makes wrong;
// returns the new events in batch order.
std::vector<const EventRow*> store_remote_batch(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                std::span<const EventRow> events, const RemoteSeqs& seqs,
                                                CheckpointServices& services, blobs::BlobFileRemovals& removals) {
  std::vector<const EventRow*> inserted;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::optional<std::int64_t> seq = seq_at(seqs, i);
    if (!insert_domain_event(conn, events[i], /*remote=*/true, seq)) continue;
    services.drop_checkpoints_after(conn, data_dir, events[i].hlc, seq, removals);
    inserted.push_back(&events[i]);
  }
  return inserted;
}

}  // namespace

std::uint64_t stage_remote_events(sql::Connection& conn, const std::filesystem::path& data_dir,
                                  std::span<const EventRow> events, const RemoteSeqs& seqs,
                                  CheckpointServices& services) {
  check_seq_length(events, seqs, "stage_remote_events");
  blobs::BlobFileRemovals removals;
  const std::uint64_t staged = in_log_transaction(conn, [&] {
    const auto inserted = store_remote_batch(conn, data_dir, events, seqs, services, removals);
    if (!inserted.empty()) set_projections_stale(conn, true);
    return static_cast<std::uint64_t>(inserted.size());
  });
  removals.remove_files();
  return staged;
}

RemoteApplyReport apply_remote_events(sql::Connection& conn, const std::filesystem::path& data_dir,
                                      std::span<const EventRow> events, const RemoteSeqs& seqs,
                                      CheckpointServices& services) {
  check_seq_length(events, seqs, "apply_remote_events");
  blobs::BlobFileRemovals removals;
  const RemoteApplyReport report = in_log_transaction(conn, [&] {
    RemoteApplyReport r;
    // A row an earlier build stored past what the log holds is replayed by nothing, so a batch is
    // compared with the newest stamp below it.
    const std::optional<Hlc> newest_before = query_newest_logged_hlc(conn);
    std::vector<const EventRow*> inserted = store_remote_batch(conn, data_dir, events, seqs, services, removals);
    if (inserted.empty()) return r;
    r.appended = inserted.size();
    std::stable_sort(inserted.begin(), inserted.end(),
                     [](const EventRow* a, const EventRow* b) { return a->hlc < b->hlc; });

    if (newest_before && !(inserted.front()->hlc > *newest_before)) {
      // An event from before the newest stored one: applying it on top would give another result than
      // replaying the log in stamp order, so the projections are rebuilt instead.
      if (catch_up_projections(conn, data_dir, removals, services)) {
        r.replayed = true;
      } else {
        set_projections_stale(conn, true);
        r.deferred = true;
      }
      return r;
    }
    for (const EventRow* event : inserted) {
      if (apply_domain_event(conn, *event)) ++r.applied;
    }
    return r;
  });
  removals.remove_files();
  return report;
}

std::optional<ProjectionRebuildReport> finish_staged_events(sql::Connection& conn,
                                                            const std::filesystem::path& data_dir,
                                                            CheckpointServices& services) {
  blobs::BlobFileRemovals removals;
  conn.exec("BEGIN DEFERRED");
  std::optional<ProjectionRebuildReport> report;
  try {
    if (projections_stale(conn)) report = catch_up_projections(conn, data_dir, removals, services);
    if (report) {
      set_projections_stale(conn, false);
      conn.exec("COMMIT");
    } else {
      // Not stale, or the catch-up waits for the backfill: nothing is kept, and a failing rollback does
      // not change that answer.
      sql::rollback_if_open(conn);
    }
  } catch (...) {
    sql::rollback_if_open(conn);
    throw;
  }
  if (report) removals.remove_files();
  return report;
}

}  // namespace qm::events
