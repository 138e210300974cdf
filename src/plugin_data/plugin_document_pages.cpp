#include "plugin_data/plugin_document_pages.h"

#include "core/command_error.h"
#include "core/transaction.h"
#include "core/unicode_case.h"
#include "core/utf8.h"
#include "db/query.h"
#include "db/sql_functions.h"
#include "json/cursor_token.h"
#include "json/encode.h"
#include "json/page_cursors.h"
#include "plugin_data/plugin_document_batch.h"
#include "plugin_data/plugin_documents.h"
#include "plugin_data/plugin_document_queries.h"

namespace qm::plugin_data {

namespace {

// The page statement in each of its forms, taken from the connection's statement cache: index
// page_sql_form(book, oldest first, cursor). The parameters keep their numbers in every form: ?1 plugin,
// ?2 collection, ?3 book, ?4 search, ?5 and ?6 the cursor's updated_at and id, ?7 the row count. The
// book and the cursor each choose their own form, so that the index search starts at the cursor (a
// clause that switched itself off on NULL would leave the planner only the collection's first row to
// start from, and every later page would step over all the earlier ones). The column order is fixed:
// the rows are read by position (PageColumn).
constexpr std::string_view kPageSql[] = {
    // any book, newest first, first page
    "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents "
    "WHERE plugin_id=?1 AND collection=?2 AND ?3 IS NULL "
    "AND (?4 IS NULL OR qm_plugin_document_matches(json, ?4)) "
    "AND ?5 IS NULL AND ?6 IS NULL "
    "ORDER BY updated_at DESC, id DESC LIMIT ?7",
    // any book, newest first, after the cursor
    "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents "
    "WHERE plugin_id=?1 AND collection=?2 AND ?3 IS NULL "
    "AND (?4 IS NULL OR qm_plugin_document_matches(json, ?4)) "
    "AND (updated_at, id) < (?5, ?6) "
    "ORDER BY updated_at DESC, id DESC LIMIT ?7",
    // any book, oldest first, first page
    "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents "
    "WHERE plugin_id=?1 AND collection=?2 AND ?3 IS NULL "
    "AND (?4 IS NULL OR qm_plugin_document_matches(json, ?4)) "
    "AND ?5 IS NULL AND ?6 IS NULL "
    "ORDER BY updated_at ASC, id ASC LIMIT ?7",
    // any book, oldest first, after the cursor
    "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents "
    "WHERE plugin_id=?1 AND collection=?2 AND ?3 IS NULL "
    "AND (?4 IS NULL OR qm_plugin_document_matches(json, ?4)) "
    "AND (updated_at, id) > (?5, ?6) "
    "ORDER BY updated_at ASC, id ASC LIMIT ?7",
    // one book, newest first, first page
    "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents "
    "WHERE plugin_id=?1 AND collection=?2 AND book_id = ?3 "
    "AND (?4 IS NULL OR qm_plugin_document_matches(json, ?4)) "
    "AND ?5 IS NULL AND ?6 IS NULL "
    "ORDER BY updated_at DESC, id DESC LIMIT ?7",
    // one book, newest first, after the cursor
    "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents "
    "WHERE plugin_id=?1 AND collection=?2 AND book_id = ?3 "
    "AND (?4 IS NULL OR qm_plugin_document_matches(json, ?4)) "
    "AND (updated_at, id) < (?5, ?6) "
    "ORDER BY updated_at DESC, id DESC LIMIT ?7",
    // one book, oldest first, first page
    "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents "
    "WHERE plugin_id=?1 AND collection=?2 AND book_id = ?3 "
    "AND (?4 IS NULL OR qm_plugin_document_matches(json, ?4)) "
    "AND ?5 IS NULL AND ?6 IS NULL "
    "ORDER BY updated_at ASC, id ASC LIMIT ?7",
    // one book, oldest first, after the cursor
    "SELECT id, json, book_id, anchor, updated_at, revision FROM plugin_documents "
    "WHERE plugin_id=?1 AND collection=?2 AND book_id = ?3 "
    "AND (?4 IS NULL OR qm_plugin_document_matches(json, ?4)) "
    "AND (updated_at, id) > (?5, ?6) "
    "ORDER BY updated_at ASC, id ASC LIMIT ?7",
};

constexpr std::size_t page_sql_form(bool with_book, bool oldest_first, bool with_cursor) {
  return (with_book ? 4 : 0) + (oldest_first ? 2 : 0) + (with_cursor ? 1 : 0);
}

// The positions of the page statement's columns.
enum PageColumn : int { kId, kJson, kBookId, kAnchor, kUpdatedAt, kRevision };

// A page row read by position, with the conversions (and failure texts) of the by-name mapping.
PluginDocument map_page_row(const db::Row& row) {
  PluginDocument d;
  d.id = row.text(kId);
  d.json = row.text(kJson);
  d.book_id = row.optional_text(kBookId);
  d.anchor = row.optional_text(kAnchor);
  d.updated_at = row.text(kUpdatedAt);
  d.revision = row.text(kRevision);
  return d;
}

// sql::in_rolled_back_transaction with its two statements kept in the connection's cache: a page is
// read often and its own work is small, so preparing "BEGIN DEFERRED" and "ROLLBACK" anew for each one
// is a noticeable share of it. "BEGIN DEFERRED", the body, then "ROLLBACK" whatever the outcome.
template <class Body>
auto in_cached_read_transaction(sql::Connection& conn, Body&& body) -> decltype(body()) {
  db::execute_cached(conn, "BEGIN DEFERRED", {});
  struct RollBack {
    sql::Connection& conn;
    ~RollBack() {
      if (!conn.in_transaction()) return;
      try {
        db::execute_cached(conn, "ROLLBACK", {});
      } catch (...) {
      }
    }
  } roll_back{conn};
  return body();
}

// The cursor of a token, checked against the call's query.
json::DocumentCursor cursor_of_query(std::string_view token, std::string_view plugin_id, std::string_view collection,
                                     const PluginDocumentPageQuery& query, const std::optional<std::string>& search) {
  auto decoded = json::decode_document_cursor_token(token);
  if (const auto* defect = std::get_if<json::CursorTokenDefect>(&decoded)) {
    throw CommandError::plugin_invalid_argument(
        *defect == json::CursorTokenDefect::too_large ? "Document cursor is too large" : "Invalid document cursor");
  }
  json::DocumentCursor cursor = std::get<json::DocumentCursor>(std::move(decoded));
  if (cursor.version != 1 || cursor.plugin_id != plugin_id || cursor.collection != collection ||
      cursor.book_id != query.book_id || cursor.query != search ||
      cursor.oldest_first != query.oldest_first.value_or(false)) {
    throw CommandError::plugin_invalid_argument("Document cursor belongs to a different query");
  }
  return cursor;
}

}  // namespace

std::optional<std::string> normalize_document_search(std::string_view search) {
  const std::string_view trimmed = trim_unicode_white_space(search);
  if (trimmed.empty()) return std::nullopt;
  return unicode_lower(trimmed);
}

PluginDocumentPage page_plugin_documents(sql::Connection& conn, std::string_view plugin_id,
                                         std::string_view collection, PluginDocumentPageQuery query) {
  check_document_identifier(plugin_id, kMaxPluginIdBytes);
  check_document_collection(collection);
  if (query.book_id) check_document_identifier(*query.book_id, kMaxDocumentIdBytes);
  std::optional<std::string> search;
  if (query.query) {
    if (query.query->size() > kMaxDocumentSearchBytes || has_control_character(*query.query)) {
      throw CommandError::plugin_invalid_argument(
          "Document search must be at most 1024 UTF-8 bytes without control characters");
    }
    search = normalize_document_search(*query.query);
  }
  const std::uint64_t limit = query.limit.value_or(kDefaultDocumentPageLimit);
  if (limit < 1 || limit > kMaxDocumentPageLimit)
    throw CommandError::plugin_invalid_argument("Document page limit must be 1..200");
  std::optional<json::DocumentCursor> cursor;
  if (query.cursor) cursor = cursor_of_query(*query.cursor, plugin_id, collection, query, search);
  const bool oldest_first = query.oldest_first.value_or(false);

  // A read transaction so that the generation and the rows come from one state; it writes nothing and
  // is always rolled back.
  return in_cached_read_transaction(conn, [&]() -> PluginDocumentPage {
    const std::optional<std::string> generation = read_plugin_document_generation(conn, plugin_id, collection);
    if (cursor && generation != cursor->generation) return PluginDocumentPageStale{};

    auto cached = db::prepare_cached_statement(
        conn, kPageSql[page_sql_form(query.book_id.has_value(), oldest_first, cursor.has_value())]);
    sql::Statement& st = *cached;
    db::detail::ResetOnExit reset{st};
    const db::Param updated = cursor ? db::Param(cursor->updated_at) : db::Param(nullptr);
    const db::Param after_id = cursor ? db::Param(cursor->id) : db::Param(nullptr);
    db::detail::bind_params(st, {plugin_id, collection, query.book_id, search, updated, after_id,
                                      static_cast<std::int64_t>(limit + 1)});
    PluginDocumentPageReady page;
    page.items.reserve(limit);
    std::size_t bytes = 0;
    bool more = false;
    while (st.step()) {
      if (page.items.size() == limit) {
        more = true;
        break;
      }
      PluginDocument document = map_page_row(db::Row(st));
      bytes += document.json.size();
      if (bytes > kMaxDocumentPageBytes) {
        more = true;
        break;
      }
      page.items.push_back(std::move(document));
    }
    if (!more) return page;
    if (page.items.empty()) throw CommandError::plugin_quota_exceeded("Document exceeds page byte budget");
    if (!generation) throw CommandError::db("Missing document generation");
    const PluginDocument& last = page.items.back();
    page.next_cursor = json::encode_cursor_token(json::encode_document_cursor_json(json::DocumentCursor{
        1, std::string(plugin_id), std::string(collection), query.book_id, search, oldest_first, *generation,
        last.updated_at, last.id}));
    return page;
  });
}

std::string encode_plugin_document_page(const PluginDocumentPage& page) { return json::encode_json_text(page); }

}  // namespace qm::plugin_data
