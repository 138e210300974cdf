#include "events/projection_replay.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/log.h"
#include "events/event_log.h"
#include "events/event_queries.h"
#include "events/projector.h"
#include "db/local_device.h"
#include "events/log_completeness.h"
#include "db/annotation_index.h"
#include "db/query.h"
#include "db/temporary_setting.h"

namespace qm::events {

namespace {

// A row stamped at or past db::kLogWallEndMs (stored by an earlier build, which let a peer's such
// event in) is no part of the log: the log takes no new one, and the clocks that local stamps and
// checkpoints follow leave it out, so every replay leaves it out as well. A checkpoint's stamp and the
// replay after it then give what a full replay gives.
constexpr std::string_view kFirstPageSql =
    "SELECT * FROM domain_events\n"
    "WHERE hlc_wall_ms < ?2\n"
    "ORDER BY hlc_wall_ms, hlc_counter, hlc_device\n"
    "LIMIT ?1";
constexpr std::string_view kNextPageSql =
    "SELECT * FROM domain_events\n"
    "WHERE (hlc_wall_ms, hlc_counter, hlc_device) > (?1, ?2, ?3) AND hlc_wall_ms < ?5\n"
    "ORDER BY hlc_wall_ms, hlc_counter, hlc_device\n"
    "LIMIT ?4";

// One page, read whole: the statement is reset and back in the cache before the caller applies any of
// its events, because the projector runs its own statements on the same connection.
std::vector<EventRow> read_page(sql::Connection& conn, const std::optional<Hlc>& cursor) {
  const auto limit = static_cast<std::int64_t>(kReplayPageSize);
  if (!cursor) {
    auto st = db::prepare_cached_statement(conn, kFirstPageSql);
    return db::query_rows(*st, {limit, db::kLogWallEndMs}, map_event_page_row);
  }
  auto st = db::prepare_cached_statement(conn, kNextPageSql);
  return db::query_rows(*st, {cursor->wall_ms, cursor->counter, cursor->device_id, limit, db::kLogWallEndMs},
                        map_event_page_row);
}

}  // namespace

ReplayCounts replay_log_pages(sql::Connection& conn, const std::optional<Hlc>& start, const ReplayEventHandler& handle,
                              const ReplayPageObserver& on_page) {
  ReplayCounts counts;
  std::optional<Hlc> cursor = start;
  for (;;) {
    std::vector<EventRow> page = read_page(conn, cursor);
    if (on_page) on_page(page.size());
    if (page.empty()) break;
    for (const EventRow& event : page) {
      if (handle(event)) ++counts.applied;
    }
    counts.replayed += page.size();
    cursor = std::move(page.back().hlc);
    if (page.size() < kReplayPageSize) break;
  }
  return counts;
}

namespace {

ReplayCounts project_pages(sql::Connection& conn, const std::optional<Hlc>& start) {
  return replay_log_pages(conn, start, [&conn](const EventRow& event) { return apply_domain_event(conn, event); });
}

}  // namespace

std::map<std::string, std::int64_t> count_projection_rows(sql::Connection& conn) {
  std::map<std::string, std::int64_t> rows;
  for (std::string_view table : kProjectionTables) {
    sql::Statement st = db::prepare_statement(conn, fmt::format("SELECT COUNT(*) FROM {}", table));
    rows.emplace(table, db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); }));
  }
  return rows;
}

ProjectionRebuildReport replay_full_log(sql::Connection& conn) {
  // A log writes annotation rows by the thousand: the index is filled once, after the last event. Opened
  // before the tables are cleared, the scope empties the index whole, and the annotations' deletions
  // find nothing left in it to take out row by row.
  db::DeferredAnnotationIndex index(conn);
  for (std::string_view table : kProjectionTables) {
    sql::Statement st = db::prepare_statement(conn, fmt::format("DELETE FROM {}", table));
    db::execute(st, {});
  }
  const ReplayCounts counts = project_pages(conn, std::nullopt);
  index.finish();
  return ProjectionRebuildReport{counts.replayed, counts.applied, count_projection_rows(conn), std::nullopt};
}

std::uint64_t replay_events_after(sql::Connection& conn, const std::optional<Hlc>& start) {
  return project_pages(conn, start).replayed;
}

std::optional<ProjectionRebuildReport> catch_up_projections(sql::Connection& conn,
                                                            const std::filesystem::path& data_dir,
                                                            blobs::BlobFileRemovals& removals,
                                                            CheckpointServices& services) {
  for (;;) {
    std::optional<CheckpointStart> checkpoint = services.latest_checkpoint_for_schema(conn);
    if (!checkpoint) {
      // Without a checkpoint only the whole log can rebuild the tables, and only once it is all here.
      if (!log_complete(conn)) return std::nullopt;
      // The caller owns the transaction, which ends soon after: the wider cache is given back before it.
      const db::TemporarySetting wide = db::wide_page_cache(conn);
      return replay_full_log(conn);
    }
    try {
      services.restore_from_checkpoint(conn, data_dir, *checkpoint);
    } catch (const CommandError& failure) {
      log::warn(kEventsTarget, "checkpoint {} unusable ({}); dropping it and falling back", checkpoint->blob_key,
                failure.display());
      services.discard_checkpoint(conn, data_dir, *checkpoint, removals);
      continue;
    }
    const ReplayCounts counts = project_pages(conn, checkpoint->hlc);
    return ProjectionRebuildReport{counts.replayed, counts.applied, count_projection_rows(conn), checkpoint->id};
  }
}

}  // namespace qm::events
