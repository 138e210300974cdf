/*
 * Converts rows by column position, so each function depends on the order of its statement's
 * SELECT list in the header; two text columns swapped there would still convert, into the wrong
 * fields.
 */
#include "library/library_listing_rows.h"

namespace qm::library {

BookSyncBacklogEntry map_book_sync_backlog_row(const db::Row& r) {
  return BookSyncBacklogEntry{r.text(0), r.text(1), r.optional_integer(2), r.text(3), r.optional_text(4), r.boolean(5)};
}
CoverBacklogEntry map_cover_backlog_row(const db::Row& r) { return CoverBacklogEntry{r.text(0), r.text(1)}; }
BookSummary map_merge_candidate_row(const db::Row& r) { return BookSummary{r.text(0), r.text(1), r.text(2), r.text(3)}; }
// Column 2 is the group size, at least 2 because the statement keeps only n>1.
DuplicateGroupRow map_duplicate_group_row(const db::Row& r) { return DuplicateGroupRow{r.text(0), r.text(1), r.integer(2)}; }
ImportCleanupRow map_import_cleanup_row(const db::Row& r) { return ImportCleanupRow{r.text(0), r.text(1)}; }
RemovalCleanupEntry map_removal_cleanup_row(const db::Row& r) { return RemovalCleanupEntry{r.text(0), r.text(1), r.text(2)}; }
LegacyCoverRow map_legacy_cover_row(const db::Row& r) { return LegacyCoverRow{r.text(0), r.text(1)}; }

}  // namespace qm::library
