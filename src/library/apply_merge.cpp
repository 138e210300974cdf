#include "library/apply_merge.h"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "events/projector.h"
#include "db/query.h"
#include "json/value.h"
#include "json/writer.h"
#include "library/library_queries.h"

namespace qm::library {

namespace {

// Each runs with ?1 = the merged id as the payload holds it and ?2 = the kept id after resolution.
constexpr std::array<std::string_view, 14> kMergeStatements{
    "INSERT OR REPLACE INTO book_aliases (merged_id, keep_id) VALUES (?1, ?2)",
    // Books that had been merged into the merged book now point at the kept one: the table stays flat.
    "UPDATE book_aliases SET keep_id = ?2 WHERE keep_id = ?1",
    "UPDATE annotations SET book_id = ?2 WHERE book_id = ?1",
    // The paired COALESCE arguments make a NULL on one side yield the other side's value, not NULL. A
    // negative sum on either side (written before amounts were floored at 0) counts as 0.
    "INSERT INTO reading_time_totals (book_id, total_ms, first_started_at, last_read_at) "
    "SELECT ?2, MAX(0, total_ms), first_started_at, last_read_at FROM reading_time_totals WHERE book_id = ?1 "
    "ON CONFLICT(book_id) DO UPDATE SET total_ms = MAX(0, reading_time_totals.total_ms) + excluded.total_ms, "
    "first_started_at = MIN(COALESCE(reading_time_totals.first_started_at, excluded.first_started_at), "
    "COALESCE(excluded.first_started_at, reading_time_totals.first_started_at)), "
    "last_read_at = MAX(COALESCE(reading_time_totals.last_read_at, excluded.last_read_at), "
    "COALESCE(excluded.last_read_at, reading_time_totals.last_read_at))",
    "INSERT INTO reading_time_daily (book_id, local_day, ms) "
    "SELECT ?2, local_day, MAX(0, ms) FROM reading_time_daily WHERE book_id = ?1 "
    "ON CONFLICT(book_id, local_day) DO UPDATE SET ms = MAX(0, reading_time_daily.ms) + excluded.ms",
    "INSERT INTO reading_time_hourly (book_id, local_hour, ms) "
    "SELECT ?2, local_hour, MAX(0, ms) FROM reading_time_hourly WHERE book_id = ?1 "
    "ON CONFLICT(book_id, local_hour) DO UPDATE SET ms = MAX(0, reading_time_hourly.ms) + excluded.ms",
    "DELETE FROM reading_time_totals WHERE book_id = ?1",
    "DELETE FROM reading_time_daily WHERE book_id = ?1",
    "DELETE FROM reading_time_hourly WHERE book_id = ?1",
    // A kept book whose cover was already found (or found missing) keeps its own.
    "UPDATE books SET cover_status = (SELECT cover_status FROM books WHERE id = ?1), "
    "cover_blob_key = (SELECT cover_blob_key FROM books WHERE id = ?1) "
    "WHERE id = ?2 AND cover_status = 'unchecked' AND (SELECT cover_status FROM books WHERE id = ?1) IN ('ready', 'none')",
    // A chapter the kept book has already digested keeps the kept book's digest.
    "INSERT OR IGNORE INTO chapter_digests (book_id, chapter_index, chapter_href, summary, characters_json, "
    "relations_json, digest_version, flavor, updated_at, content_version) "
    "SELECT ?2, chapter_index, chapter_href, summary, characters_json, relations_json, digest_version, flavor, "
    "updated_at, content_version FROM chapter_digests WHERE book_id = ?1",
    "DELETE FROM chapter_digests WHERE book_id = ?1",
    // The kept book's own values win where it has them; the position comes whole from the book that was
    // read further, so progress_json, progress_observed_at, reading_status and progress_percent always
    // belong together.
    "UPDATE books SET starred = MAX(books.starred, COALESCE(m.starred, 0)), "
    "collection_id = COALESCE(books.collection_id, m.collection_id), "
    "narrativity = COALESCE(books.narrativity, m.narrativity), "
    "spoiler_sensitive = COALESCE(books.spoiler_sensitive, m.spoiler_sensitive), "
    "last_opened_at = COALESCE(MAX(books.last_opened_at, m.last_opened_at), books.last_opened_at, m.last_opened_at), "
    "progress_json = CASE WHEN m.further THEN m.progress_json ELSE books.progress_json END, "
    "progress_observed_at = CASE WHEN m.further THEN m.progress_observed_at ELSE books.progress_observed_at END, "
    "reading_status = CASE WHEN m.further THEN m.reading_status ELSE books.reading_status END, "
    "progress_percent = CASE WHEN m.further THEN m.progress_percent ELSE books.progress_percent END "
    "FROM (SELECT merged.*, qm_progress_compare("
    "COALESCE(merged.progress_json, json_object('progressPercent', merged.progress_percent)), "
    "(SELECT COALESCE(k.progress_json, json_object('progressPercent', k.progress_percent)) FROM books k WHERE k.id = ?2)"
    ") > 0 AS further FROM books merged WHERE merged.id = ?1) AS m "
    "WHERE books.id = ?2",
    "DELETE FROM books WHERE id = ?1",
};

constexpr std::string_view kVirtualContentVersionPrefix = "virtual:sha256:";

// The annotations of the merged book that carry a source range: it names the merged book, as the range of
// a note made there after the merge names the kept one once the projector redirects it. Rewritten before
// the annotations move (statement 3 below), so the row is the same in either order of the two events.
void move_annotation_ranges(sql::Connection& conn, std::string_view merged_id, std::string_view keep) {
  std::vector<std::pair<std::string, std::string>> ranged;
  {
    auto st = db::prepare_cached_statement(
        conn, "SELECT id, range_json FROM annotations WHERE book_id = ?1 AND range_json IS NOT NULL");
    ranged = db::query_rows(*st, {merged_id},
                            [](const db::Row& row) { return std::pair{row.text(0), row.text(1)}; });
  }
  for (const auto& [id, text] : ranged) {
    nlohmann::json range = json::parse_json(text);
    auto source = range.is_object() ? range.find("bookId") : range.end();
    if (source == range.end() || *source != merged_id) continue;
    *source = keep;
    std::optional<std::string> moved;
    if (keeps_moved_annotation_range(conn, keep, range, id)) moved = json::write_json(range);
    db::execute_cached(conn, "UPDATE annotations SET range_json = ?2 WHERE id = ?1", {id, moved});
  }
}

}  // namespace

bool keeps_moved_annotation_range(sql::Connection& conn, std::string_view keep_id, const nlohmann::json& range,
                                  std::string_view annotation_id) {
  const auto version = range.is_object() ? range.find("contentVersion") : range.end();
  if (version == range.end() || !version->is_string()) return true;
  const std::optional<std::string> format = query_book_format_for_range(conn, keep_id);
  if (format != "virtual" || version->get_ref<const std::string&>().starts_with(kVirtualContentVersionPrefix))
    return true;
  log::warn(events::kApplyTarget,
            "annotation {} moved onto the virtual book {} without its source range: its content version names "
            "a book file",
            annotation_id, keep_id);
  return false;
}

bool apply_book_merged(const events::ProjectedEvent& e) {
  const std::string keep_id = events::required_payload_str(e.payload, "keepId", e.event.type);
  const std::string merged_id = events::required_payload_str(e.payload, "mergedId", e.event.type);
  const std::string keep = events::resolve_book_alias(e.conn, keep_id).value_or(keep_id);
  // Merging a book into itself (also when an earlier merge went the other way) would delete it.
  if (keep == merged_id) return false;
  move_annotation_ranges(e.conn, merged_id, keep);
  for (const std::string_view sql : kMergeStatements) {
    auto st = db::prepare_cached_statement(e.conn, sql);
    // The deletions of the merged book's rows name only ?1.
    if (st->bind_parameter_count() == 1)
      db::execute(*st, {merged_id});
    else
      db::execute(*st, {merged_id, keep});
  }
  return true;
}

}  // namespace qm::library