// Paging a plugin's document collection: newest or oldest first, optionally one book's documents and
// optionally only those whose JSON holds a search text, a page at a time under an opaque cursor. The
// cursor carries the whole query and the collection's generation, so a page read after any write to the
// collection answers "stale-cursor" instead of a page that might skip or repeat a document.
//
// `page_plugin_documents` runs on the connection the caller holds (the `Db` lock, or a staged program's
// own database), outside any transaction: it opens a read transaction of its own and rolls it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/sqlite.h"
#include "json/record.h"
#include "plugin_data/plugin_document_records.h"

namespace qm::plugin_data {

// What to read; every member optional.
struct PluginDocumentPageQuery {
  std::optional<std::string> book_id;
  std::optional<std::string> query;       // the search, normalised before use
  std::optional<std::uint64_t> limit;     // 50 when absent
  std::optional<bool> oldest_first;       // newest first when absent
  std::optional<std::string> cursor;      // the token of the previous page; the first page when absent
  friend bool operator==(const PluginDocumentPageQuery&, const PluginDocumentPageQuery&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginDocumentPageQuery>) {
  using namespace qm::json;
  using Q = PluginDocumentPageQuery;
  return record<Q>("PluginDocumentPageQuery", Unknown::refuse, member("bookId", &Q::book_id),
                   member("query", &Q::query), member("limit", &Q::limit).as_usize(),
                   member("oldestFirst", &Q::oldest_first), member("cursor", &Q::cursor));
}

// A page, and the cursor of the next one (none when the collection has nothing further for the query).
struct PluginDocumentPageReady {
  std::vector<PluginDocument> items;
  std::optional<std::string> next_cursor;
  friend bool operator==(const PluginDocumentPageReady&, const PluginDocumentPageReady&) = default;
};
// The cursor's generation no longer matches the collection's: start again from the first page.
struct PluginDocumentPageStale {
  friend bool operator==(const PluginDocumentPageStale&, const PluginDocumentPageStale&) = default;
};
using PluginDocumentPage = std::variant<PluginDocumentPageReady, PluginDocumentPageStale>;

constexpr auto describe_record(json::RecordTag<PluginDocumentPageReady>) {
  using namespace qm::json;
  return record<PluginDocumentPageReady>("", Unknown::ignore, member("items", &PluginDocumentPageReady::items),
                                         member("nextCursor", &PluginDocumentPageReady::next_cursor));
}
constexpr auto describe_record(json::RecordTag<PluginDocumentPageStale>) {
  return json::unit_variant<PluginDocumentPageStale>();
}
constexpr auto describe_union(json::UnionTag<PluginDocumentPage>) {
  return json::internally_tagged<PluginDocumentPage>("PluginDocumentPage", "status", {"ready", "stale-cursor"},
                                                     {"Ready", "StaleCursor"});
}

inline constexpr std::uint64_t kDefaultDocumentPageLimit = 50;
inline constexpr std::uint64_t kMaxDocumentPageLimit = 200;
inline constexpr std::size_t kMaxDocumentSearchBytes = 1024;
inline constexpr std::size_t kMaxDocumentPageBytes = 4 * 1024 * 1024;

// The search as the page and its cursor use it: Unicode white space trimmed, then lower-cased with the
// full Unicode mapping; none when nothing is left.
std::optional<std::string> normalize_document_search(std::string_view search);

// `page_plugin_documents`: the checks of the plugin id, collection, book id, search, limit and cursor
// ("plugin/invalid-argument" with the text of each), then one page read in one read transaction.
PluginDocumentPage page_plugin_documents(sql::Connection& conn, std::string_view plugin_id,
                                         std::string_view collection, PluginDocumentPageQuery query);

// `encode_plugin_document_page`: {"status":"ready","items":[…],"nextCursor":…} or {"status":"stale-cursor"}.
std::string encode_plugin_document_page(const PluginDocumentPage& page);

}  // namespace qm::plugin_data
