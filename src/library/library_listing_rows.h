// The rows of the library's multi-row statements: book files waiting for sync, covers whose blob is
// missing, merge candidates and duplicate groups, interrupted imports, removed books awaiting cleanup,
// and books still carrying a legacy cover URL. Each statement text sits beside the conversion that reads
// its rows; the caller prepares, binds and steps it in the multi-row query frame (db/query.h), which
// stops at the first row that fails to convert. Conversions keep no state; they run on the caller's
// connection, under its `Db` lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "db/query.h"

namespace qm::library {

struct BookSyncBacklogEntry {
  std::string book_id;
  std::string title;
  std::optional<std::int64_t> byte_size;
  std::string push_state;
  std::optional<std::string> last_error;
  bool local_bytes = false;
};
struct CoverBacklogEntry {
  std::string book_id;
  std::string cover_blob_key;
};
struct BookSummary {
  std::string id;
  std::string title;
  std::string author;
  std::string created_at;
};
struct DuplicateGroupRow {
  std::string book_id;
  std::string title;
  std::int64_t count = 0;
};
struct ImportCleanupRow {
  std::string book_id;
  std::string owner;
};
struct RemovalCleanupEntry {
  std::string book_id;
  std::string title;
  std::string removed_at;
};
struct LegacyCoverRow {
  std::string book_id;
  std::string cover_url;
};

constexpr auto describe_record(json::RecordTag<BookSyncBacklogEntry>) {
  using namespace qm::json;
  using E = BookSyncBacklogEntry;
  return record<E>("BookSyncBacklogEntry", Unknown::ignore, member("bookId", &E::book_id), member("title", &E::title),
                   member_default("byteSize", &E::byte_size), member("pushState", &E::push_state),
                   member_default("lastError", &E::last_error), member("localBytes", &E::local_bytes));
}
constexpr auto describe_record(json::RecordTag<CoverBacklogEntry>) {
  using namespace qm::json;
  using E = CoverBacklogEntry;
  return record<E>("CoverBacklogEntry", Unknown::ignore, member("bookId", &E::book_id),
                   member("coverBlobKey", &E::cover_blob_key));
}
constexpr auto describe_record(json::RecordTag<BookSummary>) {
  using namespace qm::json;
  using E = BookSummary;
  return record<E>("BookSummary", Unknown::ignore, member("id", &E::id), member("title", &E::title),
                   member("author", &E::author), member("createdAt", &E::created_at));
}
constexpr auto describe_record(json::RecordTag<DuplicateGroupRow>) {
  using namespace qm::json;
  using E = DuplicateGroupRow;
  return record<E>("DuplicateGroupRow", Unknown::ignore, member("bookId", &E::book_id), member("title", &E::title),
                   member("count", &E::count));
}
constexpr auto describe_record(json::RecordTag<RemovalCleanupEntry>) {
  using namespace qm::json;
  using E = RemovalCleanupEntry;
  return record<E>("RemovalCleanupEntry", Unknown::ignore, member("bookId", &E::book_id), member("title", &E::title),
                   member("removedAt", &E::removed_at));
}

// Book files of existing books waiting for push: rejected first, then failed, then the rest, each
// largest first (unknown sizes last). No parameters.
inline constexpr std::string_view kBookSyncBacklogSql =
    "SELECT substr(bo.key, length('bookfile:') + 1), b.title, bo.byte_size, bs.push_state, bs.last_error, "
    "bo.storage_uri IS NOT NULL\n"
    "FROM blob_objects bo\n"
    "JOIN blob_sync_state bs ON bs.blob_key = bo.key\n"
    "JOIN books b ON b.id = substr(bo.key, length('bookfile:') + 1)\n"
    "WHERE bo.key LIKE 'bookfile:%'\n"
    "AND bo.deleted_at IS NULL\n"
    "AND bs.push_state IN ('pending', 'failed', 'rejected', 'unverified')\n"
    "ORDER BY CASE bs.push_state WHEN 'rejected' THEN 0 WHEN 'failed' THEN 1 ELSE 2 END, bo.byte_size DESC";
// Books claiming a ready cover whose live blob row or bytes are missing, most recently updated first.
inline constexpr std::string_view kCoverBacklogSql =
    "SELECT b.id, b.cover_blob_key FROM books b\n"
    "LEFT JOIN blob_objects bo ON bo.key = b.cover_blob_key AND bo.deleted_at IS NULL\n"
    "WHERE b.cover_status = 'ready' AND b.cover_blob_key IS NOT NULL\n"
    "AND (bo.key IS NULL OR bo.storage_uri IS NULL)\n"
    "ORDER BY b.updated_at DESC";
// ?1 a file digest: the books whose live file blob has it, oldest first; 1002 rows at most, so that a
// caller accepting 1001 sees the overflow.
inline constexpr std::string_view kMergeCandidatesSql =
    "SELECT b.id,b.title,b.author,b.created_at FROM books b JOIN blob_objects bo ON bo.key='bookfile:'||b.id\n"
    "WHERE bo.sha256=?1 AND bo.deleted_at IS NULL ORDER BY b.created_at,b.id LIMIT 1002";
// One row per group of books sharing a non-empty live file digest: its oldest book and the group size.
inline constexpr std::string_view kDuplicateGroupsSql =
    "WITH ranked AS (SELECT b.id, b.title, COUNT(*) OVER (PARTITION BY bo.sha256) AS n, "
    "ROW_NUMBER() OVER (PARTITION BY bo.sha256 ORDER BY b.created_at,b.id) AS rank "
    "FROM books b JOIN blob_objects bo ON bo.key='bookfile:'||b.id "
    "WHERE bo.sha256 IS NOT NULL AND bo.sha256!='' AND bo.deleted_at IS NULL) "
    "SELECT id,title,n FROM ranked WHERE n>1 AND rank=1 ORDER BY id";
// ?1 the owner to skip, ?2 the last book id already seen.
inline constexpr std::string_view kImportCleanupPageSql =
    "SELECT book_id,owner FROM book_import_cleanup WHERE owner<>?1 AND book_id>?2 ORDER BY book_id LIMIT 100";
// ?1 the cursor book id (optional), ?2 the row limit (page size plus one).
inline constexpr std::string_view kRemovalCleanupPageSql =
    "SELECT c.book_id, c.title, c.removed_at FROM book_removal_cleanup c\n"
    "WHERE (?1 IS NULL OR c.book_id > ?1)\n"
    "AND NOT EXISTS(SELECT 1 FROM books b WHERE b.id=c.book_id)\n"
    "ORDER BY c.book_id LIMIT ?2";
inline constexpr std::string_view kLegacyCoverSql =
    "SELECT id, cover_url FROM books WHERE cover_status = 'legacy' AND cover_url IS NOT NULL";

BookSyncBacklogEntry map_book_sync_backlog_row(const db::Row& row);
CoverBacklogEntry map_cover_backlog_row(const db::Row& row);
BookSummary map_merge_candidate_row(const db::Row& row);
DuplicateGroupRow map_duplicate_group_row(const db::Row& row);
ImportCleanupRow map_import_cleanup_row(const db::Row& row);
RemovalCleanupEntry map_removal_cleanup_row(const db::Row& row);
LegacyCoverRow map_legacy_cover_row(const db::Row& row);

}  // namespace qm::library