#include "library/apply_merge.h"

#include <array>

#include "events/projector.h"
#include "db/query.h"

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

}  // namespace

bool apply_book_merged(const events::ProjectedEvent& e) {
  const std::string keep_id = events::required_payload_str(e.payload, "keepId", e.event.type);
  const std::string merged_id = events::required_payload_str(e.payload, "mergedId", e.event.type);
  const std::string keep = events::resolve_book_alias(e.conn, keep_id).value_or(keep_id);
  // Merging a book into itself (also when an earlier merge went the other way) would delete it.
  if (keep == merged_id) return false;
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