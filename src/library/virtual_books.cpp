#include "library/virtual_books.h"

#include <nlohmann/json.hpp>

#include <cstddef>

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "db/query.h"
#include "events/projector_payload.h"
#include "json/decode.h"

namespace qm::library {

namespace {

constexpr std::size_t kMaxVirtualBookIdBytes = 256;
constexpr std::size_t kMaxPluginIdBytes = 64;
constexpr std::size_t kMaxProviderIdBytes = 1024;
constexpr std::size_t kMaxKeyBytes = 32768;

CommandError invalid_commit() { return CommandError::plugin_invalid_argument("Invalid virtual book binding commit"); }
// A registry that changed between the caller's read and the commit.
CommandError registry_changed() {
  return CommandError::library_content_unavailable("Virtual book registry changed; reload before retrying");
}

bool is_plugin_id(std::string_view id) { return is_lower_hyphen_name(id, kMaxPluginIdBytes); }

// The payload member `key` when it is a text equal to `want`.
bool payload_text_is(const nlohmann::json& payload, std::string_view key, std::string_view want) {
  return events::payload_str(payload, key) == want;
}

// What both events must carry: the plugin's origin, the book as their aggregate and in their payload.
bool names_the_book(const events::EventRow& e, std::string_view origin, std::string_view book_id) {
  return e.origin == origin && e.aggregate_type == "book" && e.aggregate_id == book_id &&
         payload_text_is(e.payload, "bookId", book_id);
}

bool is_virtual_book_import(const events::EventRow& e) {
  // The reader keeps integers and floats apart, and a float counts as no integer: "fileSize": 0.0 fails.
  return e.type == "book.imported" && payload_text_is(e.payload, "format", "virtual") &&
         payload_text_is(e.payload, "sourceBlobKey", "") && payload_text_is(e.payload, "fileName", "") &&
         events::payload_i64(e.payload, "fileSize") == 0;
}

bool is_no_cover(const events::EventRow& e) {
  return e.type == "book.coverExtracted" && payload_text_is(e.payload, "status", "none");
}

bool is_virtual_book_commit(std::span<const events::EventRow> events, std::string_view book_id,
                            const VirtualBinding& binding) {
  const std::string origin = "plugin:" + binding.plugin_id;
  if (events.size() != 2 || book_id.empty() || book_id.size() > kMaxVirtualBookIdBytes) return false;
  for (const auto& e : events)
    if (!names_the_book(e, origin, book_id)) return false;
  return is_virtual_book_import(events[0]) && is_no_cover(events[1]);
}

// The stored text is the one the caller read: both absent, or both present and equal byte for byte.
void check_stored_registry(sql::Connection& conn, const std::optional<std::string>& expected) {
  if (read_virtual_book_registry(conn) != expected) throw registry_changed();
}

}  // namespace

VirtualBookRegistry virtual_book_registry_from_json_str(json::Reader& reader) {
  return json::decode_json<VirtualBookRegistry>(reader);
}

std::expected<VirtualBookRegistry, json::DecodeError> decode_virtual_book_registry(std::string_view text) {
  try {
    json::Reader reader(text);
    VirtualBookRegistry registry = virtual_book_registry_from_json_str(reader);
    reader.finish();
    return registry;
  } catch (json::DecodeError& e) {
    return std::unexpected(std::move(e));
  }
}

bool is_valid_virtual_book_entry(std::string_view book_id, const VirtualBinding& binding) {
  return !book_id.empty() && is_plugin_id(binding.plugin_id) &&
         !trim_unicode_white_space(binding.provider_id).empty() && binding.provider_id.size() <= kMaxProviderIdBytes &&
         !binding.key.empty() && binding.key.size() <= kMaxKeyBytes;
}

VirtualBookRegistry parse_virtual_book_registry(std::optional<std::string_view> text) {
  if (!text) return {};
  auto decoded = decode_virtual_book_registry(*text);
  // The decoding error's own text is not kept: the caller is told only that the stored form is broken.
  if (!decoded) throw CommandError::db("Virtual book registry is invalid");
  for (const auto& [book_id, binding] : *decoded)
    if (!is_valid_virtual_book_entry(book_id, binding))
      throw CommandError::db("Virtual book registry has invalid bindings");
  return std::move(*decoded);
}

std::optional<std::string> read_virtual_book_registry(sql::Connection& conn) {
  return library::query_virtual_books_registry(conn);
}

void write_virtual_book_registry(sql::Connection& conn, std::string_view text) {
  auto st = db::prepare_statement(
      conn,
      "INSERT INTO app_kv(key,value_json,updated_at) VALUES (?1,?2,strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON "
      "CONFLICT(key) DO UPDATE SET value_json=excluded.value_json,updated_at=excluded.updated_at");
  db::execute(st, {library::kVirtualBooksKey, text});
}

events::CommitReport create_virtual_book(sql::Connection& conn, std::span<const events::EventRow> events,
                                         std::string_view book_id, const VirtualBinding& binding,
                                         const std::optional<std::string>& expected_registry,
                                         std::string_view replacement_registry) {
  if (!is_virtual_book_commit(events, book_id, binding)) throw invalid_commit();
  VirtualBookRegistry target = parse_virtual_book_registry(expected_registry);
  if (target.contains(std::string(book_id)) || library::binding_list_contains(target, binding))
    throw registry_changed();
  target.emplace(std::string(book_id), library::copy_virtual_book_fields(binding));
  if (parse_virtual_book_registry(replacement_registry) != target) throw invalid_commit();

  return sql::in_immediate_transaction(conn, [&] {
    check_stored_registry(conn, expected_registry);
    // An id is never reused: a removed book's events stay in the log under it.
    if (library::query_book_or_events_exist(conn, book_id)) throw registry_changed();
    const events::CommitReport report = events::append_and_apply_events(conn, events);
    if (report.appended != 2 || !library::query_is_virtual_book_for_create(conn, book_id)) throw registry_changed();
    write_virtual_book_registry(conn, replacement_registry);
    return events::CommitReport{2, report.applied};
  });
}

void prune_virtual_books(sql::Connection& conn, std::span<const std::string> book_ids,
                         const std::optional<std::string>& expected_registry, std::string_view replacement_registry) {
  VirtualBookRegistry left = parse_virtual_book_registry(expected_registry);
  if (book_ids.empty() || book_ids.size() > left.size()) throw invalid_commit();
  // One at a time, so that an id named twice is missing at its second turn.
  for (const auto& id : book_ids)
    if (left.erase(id) == 0) throw invalid_commit();
  if (parse_virtual_book_registry(replacement_registry) != left) throw invalid_commit();

  sql::in_immediate_transaction(conn, [&] {
    check_stored_registry(conn, expected_registry);
    // An entry goes only after its book: the book's "book.removed" leaves the entry for this call.
    for (const auto& id : book_ids)
      if (library::query_is_virtual_book(conn, id)) throw registry_changed();
    write_virtual_book_registry(conn, replacement_registry);
  });
}

}  // namespace qm::library
