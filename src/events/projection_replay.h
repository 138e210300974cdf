// Replaying the event log into the projection tables. The projection tables are derived data: applying
// the log in stamp order through the projector reproduces them. This holds the page loop every replay
// runs (pages of 2000 events in stamp order, each read whole before any of its events is applied), the
// full replay that clears the 19 projection tables first, the replay of the events after a stamp, the
// catch-up that starts from the newest usable projection checkpoint and falls back to a full replay, and
// the row counts every report carries.
//
// Every routine runs inside the caller's transaction on the connection it holds (the `Db` lock) and
// opens none; after an error the caller rolls back. None reads or writes the projections-stale flag.
// Failures are thrown as CommandError (database errors mapped, projector errors unchanged).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "blobs/blob_file_removals.h"
#include "core/sqlite.h"
#include "events/checkpoint_services.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::events {

// `PROJECTION_TABLES`, in the order a full replay clears them (children before parents).
inline constexpr std::array<std::string_view, 19> kProjectionTables = {
    "onboarding_receipts", "context_bundle_items", "context_bundles",     "entity_aliases",
    "entity_redirects",    "entities",             "user_profile",        "annotations",
    "books",               "collections",          "ai_messages",         "ai_conversations",
    "memories",            "reading_time_totals",  "reading_time_daily",  "reading_time_hourly",
    "synced_preferences",  "book_aliases",         "chapter_digests"};

// Events per replay page; memory of a replay is bounded by one page.
inline constexpr std::size_t kReplayPageSize = 2000;

// The report of every replay of the log into the projection tables.
struct ProjectionRebuildReport {
  std::uint64_t events_replayed = 0;  // events read and given to the projector
  std::uint64_t events_applied = 0;   // of those, the ones the projector applied
  std::map<std::string, std::int64_t> rows;  // row count of each projection table afterwards
  std::optional<std::int64_t> checkpoint;    // id of the checkpoint the replay started from
  friend bool operator==(const ProjectionRebuildReport&, const ProjectionRebuildReport&) = default;
};

constexpr auto describe_record(json::RecordTag<ProjectionRebuildReport>) {
  using namespace qm::json;
  return record<ProjectionRebuildReport>("ProjectionRebuildReport", Unknown::ignore,
                                         member("eventsReplayed", &ProjectionRebuildReport::events_replayed),
                                         member("eventsApplied", &ProjectionRebuildReport::events_applied),
                                         member("rows", &ProjectionRebuildReport::rows),
                                         member("checkpoint", &ProjectionRebuildReport::checkpoint));
}

// What the page loop went through.
struct ReplayCounts {
  std::uint64_t replayed = 0;
  std::uint64_t applied = 0;
};

// Handles one event of a page; true when it counts as applied.
using ReplayEventHandler = std::function<bool(const EventRow& event)>;
// Told the length of each page read (the last one may be empty).
using ReplayPageObserver = std::function<void(std::size_t page_length)>;

// The page loop: from the first event (no `start`) or from the first event stamped strictly after
// `start`, reads pages of kReplayPageSize events through the connection's statement cache and hands
// each event of a page, in stamp order, to `handle`; stops after a short page. The first error of a
// handler ends the loop with that error. A row stamped at or past db::kLogWallEndMs, which only an
// earlier build stored, is read by no replay.
ReplayCounts replay_log_pages(sql::Connection& conn, const std::optional<Hlc>& start, const ReplayEventHandler& handle,
                              const ReplayPageObserver& on_page = {});

// `replay_full_log`: clears the projection tables, applies the whole log with the projector and counts
// the rows; checkpoint absent. Inside the caller's transaction (the annotation index it fills in bulk is
// refused outside one).
ProjectionRebuildReport replay_full_log(sql::Connection& conn);

// `replay_events_after`: applies the events after `start` (the whole log without it) on top of the
// tables as they are; returns the number of events replayed.
std::uint64_t replay_events_after(sql::Connection& conn, const std::optional<Hlc>& start);

// `catch_up_projections`: brings the projection tables up to date from the newest usable checkpoint of
// this schema (then only the events after its stamp are applied) or, with none, by a full replay when
// the log is complete. Absent when there is no checkpoint and the log is still being backfilled: nothing
// was touched. A checkpoint whose restore fails is logged, its snapshot blob detached into `removals`
// (the caller removes the file after committing) and its row deleted, and the next one is tried.
std::optional<ProjectionRebuildReport> catch_up_projections(sql::Connection& conn,
                                                            const std::filesystem::path& data_dir,
                                                            blobs::BlobFileRemovals& removals,
                                                            CheckpointServices& services = installed_checkpoint_services());

// `count_projection_rows`: "SELECT COUNT(*)" of each projection table, by table name.
std::map<std::string, std::int64_t> count_projection_rows(sql::Connection& conn);

}  // namespace qm::events
