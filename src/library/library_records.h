// The records of the library as the web application sees them: `LibraryBook` (one row of the book list,
// and the argument of library_put_book), `Collection` and `DuplicateBookEntry` (one member of a group of
// books whose files share a digest), with their descriptions and the encoders of the replies. Plain values;
// safe to share between threads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace qm::library {

inline constexpr std::string_view kDefaultCoverStatus = "unchecked";

struct LibraryBook {
  std::string id;
  std::string title;
  std::string author;
  std::string format;
  std::string file_name;
  std::string mime_type;  // NULL in the table reads as ""
  std::int64_t file_size = 0;
  std::string cover_status{kDefaultCoverStatus};
  std::optional<std::string> cover_blob_key;
  bool cover_local = false;                  // a live blob with stored bytes is under cover_blob_key
  std::optional<std::string> cover_version;  // that blob's digest
  std::optional<std::string> cover_url;      // input only: a cover as a data URL
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_opened_at;
  double progress_percent = 0;
  std::string reading_status;
  nlohmann::json progress;  // the stored position as a JSON value; null when none or unreadable
  std::optional<bool> starred;
  std::optional<std::string> collection_id;
  std::optional<std::string> narrativity;
  std::optional<bool> spoiler_sensitive;

  friend bool operator==(const LibraryBook&, const LibraryBook&) = default;
};

inline std::string default_cover_status() { return std::string(kDefaultCoverStatus); }

// 22 members in declaration order, undeclared ones ignored. Ten are required; "mimeType", "coverStatus",
// "coverLocal" and "progress" have defaults; the eight optional ones take null as none. All but the
// required ones may be left off the end of the array form. "coverUrl" is read, never written, so the
// written record has 21 keys.
constexpr auto describe_record(json::RecordTag<LibraryBook>) {
  using namespace qm::json;
  using B = LibraryBook;
  return record<B>("LibraryBook", Unknown::ignore, member("id", &B::id), member("title", &B::title),
                   member("author", &B::author), member("format", &B::format), member("fileName", &B::file_name),
                   member_default("mimeType", &B::mime_type), member("fileSize", &B::file_size),
                   member_default("coverStatus", &B::cover_status, &default_cover_status),
                   member_default("coverBlobKey", &B::cover_blob_key), member_default("coverLocal", &B::cover_local),
                   member_default("coverVersion", &B::cover_version),
                   member_default("coverUrl", &B::cover_url).read_only(), member("createdAt", &B::created_at),
                   member("updatedAt", &B::updated_at), member_default("lastOpenedAt", &B::last_opened_at),
                   member("progressPercent", &B::progress_percent), member("readingStatus", &B::reading_status),
                   member_default("progress", &B::progress), member_default("starred", &B::starred),
                   member_default("collectionId", &B::collection_id),
                   member_default("narrativity", &B::narrativity),
                   member_default("spoilerSensitive", &B::spoiler_sensitive));
}

struct Collection {
  std::string id;
  std::string name;
  std::string created_at;

  friend bool operator==(const Collection&, const Collection&) = default;
};

constexpr auto describe_record(json::RecordTag<Collection>) {
  using namespace qm::json;
  using C = Collection;
  return record<C>("Collection", Unknown::ignore, member("id", &C::id), member("name", &C::name),
                   member("createdAt", &C::created_at));
}

struct DuplicateBookEntry {
  std::string id;
  std::string created_at;

  friend bool operator==(const DuplicateBookEntry&, const DuplicateBookEntry&) = default;
};

constexpr auto describe_record(json::RecordTag<DuplicateBookEntry>) {
  using namespace qm::json;
  using E = DuplicateBookEntry;
  return record<E>("DuplicateBookEntry", Unknown::ignore, member("id", &E::id), member("createdAt", &E::created_at));
}

using DuplicateBookGroup = std::vector<DuplicateBookEntry>;

// The arguments "book" of library_put_book and "collection" of library_put_collection, from a JSON object
// (or the positional array) by the descriptions above. Throw json::DecodeError with the first failure
// ("missing field `title`", "invalid type: floating point `1.5`, expected i64").
LibraryBook decode_library_book_object(const nlohmann::json& value);
Collection decode_collection_object(const nlohmann::json& value);

// One book as a JSON object of 21 keys (no "coverUrl"); `progress` as the JSON value itself.
std::string encode_library_book_json(const LibraryBook& book);
// The reply of library_get_book: the book as above, or null.
std::string encode_library_book_json(const std::optional<LibraryBook>& book);
// The reply of library_load: a JSON array of books.
std::string encode_library_books_json(const std::vector<LibraryBook>& books);
// A JSON array of {id, name, createdAt}.
std::string encode_collections_json(const std::vector<Collection>& collections);
// A JSON array of groups, each a JSON array of {id, createdAt}.
std::string encode_duplicate_book_groups_json(const std::vector<DuplicateBookGroup>& groups);

}  // namespace qm::library
