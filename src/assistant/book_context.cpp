#include "assistant/book_context.h"

#include <nlohmann/json.hpp>

#include "blobs/blob_queries.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "assistant/profile_migration.h"
#include "assistant/book_digest.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "json/optional_values.h"
#include "json/writer.h"
#include "library/book_id.h"

namespace qm::assistant {

namespace {

// Room for the members, ids, kinds and hrefs of one list item beside its measured texts.
constexpr std::int64_t kItemFraming = 96;

CommandError invalid_source() { return CommandError::memory_invalid_input("Invalid book context source"); }

// The href of the stored reading position: absent for no position, a null position or one without it.
std::optional<std::string> progress_href(const std::optional<std::string>& progress_json) {
  if (!progress_json) return std::nullopt;
  nlohmann::json progress;
  try {
    progress = json::parse_json(*progress_json);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
  if (progress.is_null()) return std::nullopt;
  if (!progress.is_object()) throw CommandError::db("Invalid persisted reading position");
  const auto it = progress.find("href");
  if (it == progress.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw CommandError::db("Invalid persisted reading position");
  return it->get<std::string>();
}

}  // namespace

assistant::ContextUsage measure_book_context(sql::Connection& conn, std::string_view scope, std::string_view book_id,
                                           std::optional<std::string_view> content_version) {
  return assistant::query_book_context_usage(conn, scope, book_id, content_version);
}

std::string read_book_context(sql::Connection& conn, std::string_view book_id,
                              const std::optional<std::string>& content_version) {
  if (!library::is_valid_book_id(book_id) || book_id.find('\0') != std::string_view::npos) throw invalid_source();
  return sql::in_deferred_transaction(conn, [&] {
    assistant::check_profile_migration(conn);
    const auto book = assistant::query_book_reading_context(conn, book_id);
    if (!book) throw CommandError::reader_book_not_found("Context book no longer exists");
    const std::optional<std::string> href = progress_href(book->progress_json);

    const std::optional<std::string> book_version = book_content_version(conn, book_id);
    std::optional<std::string> selected;
    if (book->format == "virtual") {
      selected = content_version;
    } else if (content_version) {
      if (book_version != *content_version) throw CommandError::memory_conflict("Context source changed");
      selected = book_version;
    } else {
      selected = book_version;
    }

    const std::string scope = "book:" + std::string(book_id);
    const assistant::ContextUsage usage = measure_book_context(conn, scope, book_id, selected);
    if (usage.rows > kContextRowBudget || usage.bytes > kContextByteBudget) throw invalid_source();

    // The lists are read in the order memories, annotations, digests. The annotations, the bulk of a
    // large context, are written straight into the reply, which starts with them; the memories and the
    // digests wait in texts of their own for their place among the members. Each text is reserved up
    // front from the measure (the reply for all of it, the other two for a quarter each, growing from
    // there when they hold more): growing a text of megabytes from nothing copies it again and again
    // into fresh memory, which costs more than writing it.
    const std::size_t bound = static_cast<std::size_t>(usage.bytes + usage.rows * kItemFraming) + 1024;
    const auto write_list = [](json::Writer& w, auto&& write_items) {
      w.begin_array();
      write_items(w);
      w.end_array();
    };
    std::string memories;
    memories.reserve(bound / 4);
    json::Writer memory_list(memories);
    write_list(memory_list, [&](json::Writer& list) { assistant::map_context_memory_row(conn, scope, list); });
    std::string out;
    out.reserve(bound);
    json::Writer w(out);
    w.begin_object();
    w.key("annotations");
    write_list(w, [&](json::Writer& list) { assistant::map_context_annotation_row(conn, book_id, list); });
    std::string digests;
    digests.reserve(bound / 4);
    json::Writer digest_list(digests);
    write_list(digest_list,
               [&](json::Writer& list) { assistant::map_context_chapter_digest_row(conn, book_id, selected, list); });
    const auto content_hash = blobs::query_blob_sha256(conn, "bookfile:" + std::string(book_id));
    const auto text_hash = blobs::query_blob_sha256(conn, "booktext:" + std::string(book_id));

    w.key("bookId");
    w.string(book_id);
    w.key("contentHash");
    json::write_optional_string(w, content_hash);
    w.key("digests");
    w.raw(digests);
    w.key("flavor");
    json::write_optional_string(w, book->narrativity);
    w.key("format");
    w.string(book->format);
    w.key("href");
    json::write_optional_string(w, href);
    w.key("memories");
    w.raw(memories);
    w.key("readingStatus");
    w.string(book->reading_status);
    w.key("spoilerSensitive");
    if (book->spoiler_sensitive) w.boolean(*book->spoiler_sensitive);
    else w.null();
    w.key("textHash");
    json::write_optional_string(w, text_hash);
    w.end_object();
    return out;
  });
}

}  // namespace qm::assistant