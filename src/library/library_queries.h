// The shared single-row queries over the library tables (books, book_aliases, book_import_cleanup), the
// virtual book registry in app_kv and the few domain_events look-ups the library's checks make. Each is
// one fixed statement with bound parameters, run in the single-row query frame (db/query.h): a
// missing row is an absent answer, every failure the mapped database error. The blob digest queries live
// with the blob store, the book list row with the library.
// They run on the caller's connection, under its `Db` lock; none opens a transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "db/kv_entry_rules.h"
#include "json/record.h"

namespace qm::library {

// ---- virtual books --------------------------------------------------------------------------------
// "SELECT EXISTS(SELECT 1 FROM books WHERE id=?1 AND format='virtual')" on a prepared statement.
bool query_is_virtual_book_stmt(sql::Statement& st, std::string_view book_id);
bool query_virtual_book_exists(sql::Statement& st, std::string_view book_id);
// A book has the id, or any event has it as aggregate_id.
bool query_book_id_in_use(sql::Statement& st, std::string_view book_id);
// The prepare-and-run wrappers of the three checks above.
bool query_is_virtual_book(sql::Connection& conn, std::string_view book_id);
bool query_book_or_events_exist(sql::Connection& conn, std::string_view book_id);
bool query_is_virtual_book_for_create(sql::Connection& conn, std::string_view book_id);

// ---- existence checks -----------------------------------------------------------------------------
// "SELECT EXISTS(SELECT 1 FROM books WHERE id=?1)", one name per caller.
bool query_book_exists_for_resource(sql::Connection& conn, std::string_view book_id);
bool query_book_exists_for_reading(sql::Connection& conn, std::string_view book_id);
bool query_book_exists_for_insights(sql::Connection& conn, std::string_view book_id);
bool query_book_exists_for_import_cleanup(sql::Connection& conn, std::string_view book_id);
bool query_book_exists_for_memory(sql::Connection& conn, std::string_view book_id);
// A book, an alias on either side, or a book file or cover blob row (live or deleted) has the id.
bool query_import_id_in_use(sql::Connection& conn, std::string_view import_id);
bool query_import_cleanup_owned(sql::Connection& conn, std::string_view book_id, std::string_view owner);
// The first book (by id) that is not virtual and lacks a live book file blob, or whose ready cover lacks
// its blob; absent when none does.
std::optional<std::string> query_first_book_missing_file(sql::Connection& conn);
// The id is a stored book's (a book, or an alias on either side) or another import's: a claim of an owner
// other than `owner` (every claim, without one).
bool query_import_id_owned_elsewhere(sql::Connection& conn, std::string_view import_id,
                                     std::optional<std::string_view> owner);

// ---- look-ups ---------------------------------------------------------------------------------------
// The id itself when the book exists, else the keep id of its alias whose kept book exists.
std::optional<std::string> query_resolved_book_id(sql::Connection& conn, std::string_view book_id);
// The book a merged id now stands for, whether or not that book still exists, is the projector's
// resolve_book_alias (events/projector.h).
// The keep id of a merged id, only when the kept book exists.
std::optional<std::string> query_book_alias_keep_id(sql::Connection& conn, std::string_view merged_id);
// The newest (by insertion order) import, removal or merge event of the book; the classification one
// adds "book.narrativityClassified".
std::optional<std::string> query_last_book_lifecycle_event_id(sql::Connection& conn, std::string_view book_id);
std::optional<std::string> query_last_book_classification_event_id(sql::Connection& conn, std::string_view book_id);
std::optional<std::string> query_book_format(sql::Connection& conn, std::string_view book_id);
std::optional<std::string> query_book_format_for_range(sql::Connection& conn, std::string_view book_id);

struct BookClassification {
  std::optional<std::string> narrativity;
  std::optional<bool> spoiler_sensitive;
};
std::optional<BookClassification> query_book_classification(sql::Connection& conn, std::string_view book_id);

struct BookCoverState {
  std::string cover_status;
  std::optional<std::string> cover_blob_key;
};
std::optional<BookCoverState> query_book_cover_state(sql::Connection& conn, std::string_view book_id);
// The cover blob key of a book whose cover is ready.
std::optional<std::string> query_ready_cover_blob_key(sql::Connection& conn, std::string_view book_id);
// The oldest other book (created_at, then id) whose book file blob, live or deleted, has the digest.
std::optional<std::string> query_duplicate_book_by_sha256(sql::Connection& conn, std::string_view sha256,
                                                          std::optional<std::string_view> exclude_book_id);
// Absent when the book does not exist; a present answer holds the live book file's digest, if any.
std::optional<std::optional<std::string>> query_book_file_sha256(sql::Connection& conn, std::string_view book_id);

// The virtual book registry JSON text ("quire-mark-virtual-books").
inline constexpr std::string_view kVirtualBooksKey = db::kVirtualBooksKey;
std::optional<std::string> query_virtual_books_registry(sql::Connection& conn);
std::optional<std::string> query_virtual_books_registry_for_preflight(sql::Connection& conn);
struct VirtualBooksRegistryShape {
  std::int64_t rowid;
  bool is_object;  // valid JSON and a JSON object
};
std::optional<VirtualBooksRegistryShape> query_virtual_books_registry_shape(sql::Connection& conn);

// ---- virtual book bindings ------------------------------------------------------------------------
// What a virtual book is bound to: a plugin's provider and the provider's own key. Two bindings are
// equal when all three texts are equal byte for byte.
struct VirtualBinding {
  std::string plugin_id;
  std::string provider_id;
  std::string key;
  friend bool operator==(const VirtualBinding&, const VirtualBinding&) = default;
};
constexpr auto describe_record(json::RecordTag<VirtualBinding>) {
  using namespace qm::json;
  return record<VirtualBinding>("VirtualBinding", Unknown::refuse, member("pluginId", &VirtualBinding::plugin_id),
                                member("providerId", &VirtualBinding::provider_id),
                                member("key", &VirtualBinding::key));
}
// Whether the registry (book id to binding, visited in ascending book id order) already holds a binding
// whose three texts are byte-for-byte the given one's, under any book id.
bool binding_list_contains(const std::map<std::string, VirtualBinding>& registry, const VirtualBinding& binding);
// A copy of the binding, for the registry entry of a new book.
VirtualBinding copy_virtual_book_fields(const VirtualBinding& binding);

}  // namespace qm::library