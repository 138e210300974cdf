/*
 * Answers small questions about books, aliases, import claims, events and the virtual book
 * registry, one fixed SQL statement per call. Most calls go through boolean_of or
 * optional_text_of, which prepare the statement on the caller's connection, bind the parameters by
 * position and read column 0. Functions that take a sql::Statement leave the choice of SQL to
 * whoever prepared it. Look-ups that need more than one column, or must tell a NULL column from a
 * missing row, run query_row_optional with their own row reader. The two binding helpers at the
 * end work in memory on a registry the caller has already decoded.
 */
#include "library/library_queries.h"

#include "db/query.h"

namespace qm::library {

namespace {

// False covers two cases: no book has the id, or the book has another format.
constexpr std::string_view kIsVirtualBook = "SELECT EXISTS(SELECT 1 FROM books WHERE id=?1 AND format='virtual')";
// The event half has no aggregate_type filter, and it keeps an id in use after its book row is
// gone, as long as an event still names it.
constexpr std::string_view kBookIdInUse =
    "SELECT EXISTS(SELECT 1 FROM books WHERE id=?1) OR EXISTS(SELECT 1 FROM domain_events WHERE aggregate_id=?1)";
constexpr std::string_view kBookExists = "SELECT EXISTS(SELECT 1 FROM books WHERE id=?1)";
constexpr std::string_view kBookFormat = "SELECT format FROM books WHERE id=?1";

// The SQL must yield a row. SELECT EXISTS does so even over an empty table, with 0 or 1, so no
// optional is needed here.
bool boolean_of(sql::Statement& st, db::Params params) {
  return db::query_row(st, params, [](const db::Row& r) { return r.boolean(0); });
}
bool boolean_of(sql::Connection& conn, std::string_view sql, db::Params params) {
  auto st = db::prepare_statement(conn, sql);
  return boolean_of(st, params);
}
// Reads the column as plain text, so a nullable column needs a NOT NULL filter in the SQL, as in
// query_ready_cover_blob_key, or a reader using optional_text, as in query_book_file_sha256.
std::optional<std::string> optional_text_of(sql::Connection& conn, std::string_view sql, db::Params params) {
  auto st = db::prepare_statement(conn, sql);
  return db::query_row_optional(st, params, [](const db::Row& r) { return r.text(0); });
}

}  // namespace

// These three run whatever statement they are given, so the meaning of the answer comes from the
// SQL it was prepared with; it must take the id as ?1 and return one boolean.
bool query_is_virtual_book_stmt(sql::Statement& st, std::string_view book_id) { return boolean_of(st, {book_id}); }
bool query_virtual_book_exists(sql::Statement& st, std::string_view book_id) { return boolean_of(st, {book_id}); }
bool query_book_id_in_use(sql::Statement& st, std::string_view book_id) { return boolean_of(st, {book_id}); }

// The statement is finalized when `st` goes out of scope, also when the query throws.
bool query_is_virtual_book(sql::Connection& conn, std::string_view book_id) {
  auto st = db::prepare_statement(conn, kIsVirtualBook);
  return query_is_virtual_book_stmt(st, book_id);
}
bool query_book_or_events_exist(sql::Connection& conn, std::string_view book_id) {
  auto st = db::prepare_statement(conn, kBookIdInUse);
  return query_book_id_in_use(st, book_id);
}
// Prepares kIsVirtualBook, so an id held by a book of another format answers false here.
bool query_is_virtual_book_for_create(sql::Connection& conn, std::string_view book_id) {
  auto st = db::prepare_statement(conn, kIsVirtualBook);
  return query_virtual_book_exists(st, book_id);
}

// The resource opens run on every book or cover a page shows: their two queries use the statement cache.
bool query_book_exists_for_resource(sql::Connection& conn, std::string_view id) {
  auto st = db::prepare_cached_statement(conn, kBookExists);
  return boolean_of(*st, {id});
}
bool query_book_exists_for_reading(sql::Connection& conn, std::string_view id) { return boolean_of(conn, kBookExists, {id}); }
bool query_book_exists_for_insights(sql::Connection& conn, std::string_view id) { return boolean_of(conn, kBookExists, {id}); }
bool query_book_exists_for_import_cleanup(sql::Connection& conn, std::string_view id) {
  return boolean_of(conn, kBookExists, {id});
}
bool query_book_exists_for_memory(sql::Connection& conn, std::string_view id) { return boolean_of(conn, kBookExists, {id}); }

// The single bound id serves all three checks. For "b7" the last one looks for the blob keys
// "bookfile:b7" and "cover:b7", so a leftover blob row alone is enough to make the id count as
// used.
bool query_import_id_in_use(sql::Connection& conn, std::string_view import_id) {
  return boolean_of(conn,
                    "SELECT EXISTS(SELECT 1 FROM books WHERE id=?1)\n"
                    "OR EXISTS(SELECT 1 FROM book_aliases WHERE merged_id=?1 OR keep_id=?1)\n"
                    "OR EXISTS(SELECT 1 FROM blob_objects WHERE key IN ('bookfile:'||?1,'cover:'||?1))",
                    {import_id});
}

// False when the book has no claim as well as when the claim belongs to another owner.
bool query_import_cleanup_owned(sql::Connection& conn, std::string_view book_id, std::string_view owner) {
  return boolean_of(conn, "SELECT EXISTS(SELECT 1 FROM book_import_cleanup WHERE book_id=?1 AND owner=?2)",
                    {book_id, owner});
}

// The cover test does not look at the format, so a virtual book with a ready cover is checked too.
// A ready cover with a NULL key counts as missing, while a cover in any other status is ignored.
// Only one id comes back, so more books may be affected.
std::optional<std::string> query_first_book_missing_file(sql::Connection& conn) {
  return optional_text_of(conn,
                          "SELECT b.id FROM books b WHERE (b.format != 'virtual' AND NOT EXISTS(SELECT 1 FROM "
                          "blob_objects o WHERE o.key='bookfile:'||b.id AND o.deleted_at IS NULL)) OR "
                          "(b.cover_status='ready' AND (b.cover_blob_key IS NULL OR NOT EXISTS(SELECT 1 FROM "
                          "blob_objects o WHERE o.key=b.cover_blob_key AND o.deleted_at IS NULL))) ORDER BY b.id LIMIT 1",
                          {});
}

// IS NOT compares NULL as a value. With a claim by "w1", owner "w1" does not count it, but "w2" or
// no owner does; with != an absent owner would make the comparison NULL and no claim would count.
// Unlike query_import_id_in_use, blob rows play no part.
bool query_import_id_owned_elsewhere(sql::Connection& conn, std::string_view import_id,
                                     std::optional<std::string_view> owner) {
  return boolean_of(conn,
                    "SELECT EXISTS(SELECT 1 FROM books WHERE id=?1)\n"
                    "OR EXISTS(SELECT 1 FROM book_aliases WHERE merged_id=?1 OR keep_id=?1)\n"
                    "OR EXISTS(SELECT 1 FROM book_import_cleanup WHERE book_id=?1 AND owner IS NOT ?2)",
                    {import_id, owner});
}

// Keep the books arm first: LIMIT 1 takes the first row, which lets an existing book win over an
// alias of the same id. Only one alias step is followed: with a to b and b to c stored and book b
// gone, a resolves to nothing.
std::optional<std::string> query_resolved_book_id(sql::Connection& conn, std::string_view book_id) {
  return optional_text_of(conn,
                          "SELECT id FROM books WHERE id=?1 UNION ALL SELECT a.keep_id FROM book_aliases a JOIN books b "
                          "ON b.id=a.keep_id WHERE a.merged_id=?1 LIMIT 1",
                          {book_id});
}

std::optional<std::string> query_book_alias_keep_id(sql::Connection& conn, std::string_view merged_id) {
  return optional_text_of(
      conn, "SELECT a.keep_id FROM book_aliases a JOIN books b ON b.id=a.keep_id WHERE a.merged_id=?1", {merged_id});
}

// Ordering by rowid follows insertion, not any time stored in the event. Removal events count, so
// an answer does not mean that the book still exists.
std::optional<std::string> query_last_book_lifecycle_event_id(sql::Connection& conn, std::string_view book_id) {
  return optional_text_of(conn,
                          "SELECT id FROM domain_events WHERE aggregate_type='book' AND aggregate_id=?1\n"
                          "AND type IN ('book.imported','book.removed','book.merged') ORDER BY rowid DESC LIMIT 1",
                          {book_id});
}

std::optional<std::string> query_last_book_classification_event_id(sql::Connection& conn, std::string_view book_id) {
  return optional_text_of(conn,
                          "SELECT id FROM domain_events WHERE aggregate_type='book' AND aggregate_id=?1 AND type IN "
                          "('book.imported','book.narrativityClassified','book.merged','book.removed') ORDER BY rowid "
                          "DESC LIMIT 1",
                          {book_id});
}

std::optional<std::string> query_book_format(sql::Connection& conn, std::string_view book_id) {
  return optional_text_of(conn, kBookFormat, {book_id});
}
std::optional<std::string> query_book_format_for_range(sql::Connection& conn, std::string_view book_id) {
  return optional_text_of(conn, kBookFormat, {book_id});
}

// An absent result means no such book; a present one with empty members means that the book exists
// but its columns are NULL.
std::optional<BookClassification> query_book_classification(sql::Connection& conn, std::string_view book_id) {
  auto st = db::prepare_statement(conn, "SELECT narrativity,spoiler_sensitive FROM books WHERE id=?1");
  return db::query_row_optional(st, {book_id}, [](const db::Row& r) {
    return BookClassification{r.optional_text(0), r.optional_boolean(1)};
  });
}

std::optional<BookCoverState> query_book_cover_state(sql::Connection& conn, std::string_view book_id) {
  auto st = db::prepare_cached_statement(conn, "SELECT cover_status, cover_blob_key FROM books WHERE id=?1");
  return db::query_row_optional(*st, {book_id}, [](const db::Row& r) { return BookCoverState{r.text(0), r.optional_text(1)}; });
}

// Absent for a missing book, a cover that is not ready and a NULL key alike;
// query_book_cover_state tells these apart.
std::optional<std::string> query_ready_cover_blob_key(sql::Connection& conn, std::string_view book_id) {
  return optional_text_of(
      conn, "SELECT cover_blob_key FROM books WHERE id=?1 AND cover_status='ready' AND cover_blob_key IS NOT NULL",
      {book_id});
}

// COALESCE replaces an absent exclusion because b.id != NULL is never true and would drop every
// book. Blobs without a digest are filtered out, so an empty sha256 finds nothing.
std::optional<std::string> query_duplicate_book_by_sha256(sql::Connection& conn, std::string_view sha256,
                                                          std::optional<std::string_view> exclude_book_id) {
  return optional_text_of(conn,
                          "SELECT b.id FROM books b\n"
                          "JOIN blob_objects bo ON bo.key = 'bookfile:' || b.id\n"
                          "WHERE bo.sha256 = ?1 AND bo.sha256 IS NOT NULL AND bo.sha256 != ''\n"
                          "AND b.id != COALESCE(?2, '')\n"
                          "ORDER BY b.created_at, b.id LIMIT 1",
                          {sha256, exclude_book_id});
}

// The deleted_at test belongs in the join condition. In the WHERE clause it would drop the row of
// a book whose file blob is deleted, and that book would look as if it did not exist instead of
// having no digest.
std::optional<std::optional<std::string>> query_book_file_sha256(sql::Connection& conn, std::string_view book_id) {
  auto st = db::prepare_statement(conn,
                              "SELECT bo.sha256 FROM books b LEFT JOIN blob_objects bo ON bo.key='bookfile:'||b.id AND "
                              "bo.deleted_at IS NULL WHERE b.id=?1");
  return db::query_row_optional(st, {book_id}, [](const db::Row& r) { return r.optional_text(0); });
}

std::optional<std::string> query_virtual_books_registry(sql::Connection& conn) {
  return optional_text_of(conn, "SELECT value_json FROM app_kv WHERE key=?1", {kVirtualBooksKey});
}

// The key is spelled out in the SQL here and in query_virtual_books_registry_shape, so neither
// follows a change of kVirtualBooksKey.
std::optional<std::string> query_virtual_books_registry_for_preflight(sql::Connection& conn) {
  return optional_text_of(conn, "SELECT value_json FROM app_kv WHERE key='quire-mark-virtual-books'", {});
}

// The CASE tests json_valid first because json_type raises an error on malformed text. A value of
// {} gives true, while [] and broken JSON give false; without a registry row the result is absent.
std::optional<VirtualBooksRegistryShape> query_virtual_books_registry_shape(sql::Connection& conn) {
  auto st = db::prepare_statement(conn,
                              "SELECT rowid,CASE WHEN json_valid(value_json) THEN json_type(value_json)='object' ELSE 0 "
                              "END FROM app_kv WHERE key='quire-mark-virtual-books'");
  return db::query_row_optional(st, {}, [](const db::Row& r) { return VirtualBooksRegistryShape{r.integer(0), r.boolean(1)}; });
}

bool binding_list_contains(const std::map<std::string, VirtualBinding>& registry, const VirtualBinding& binding) {
  for (const auto& [book_id, stored] : registry) {
    // Lists the fields by hand, so a field added to VirtualBinding must be added here and in
    // copy_virtual_book_fields to take part.
    if (stored.plugin_id == binding.plugin_id && stored.provider_id == binding.provider_id && stored.key == binding.key)
      return true;
  }
  return false;
}

// The initializers follow the declaration order of VirtualBinding; all three are strings, so a
// swapped pair would still compile.
VirtualBinding copy_virtual_book_fields(const VirtualBinding& binding) {
  return VirtualBinding{binding.plugin_id, binding.provider_id, binding.key};
}

}  // namespace qm::library
