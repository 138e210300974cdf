/*
 * Converts books, collections and duplicate groups between C++ values and JSON by handing them to
 * the generic json decoder and encoders, which work from each type's describe_record.
 */
#include "library/library_records.h"

#include "json/decode.h"
#include "json/encode.h"
#include "json/encode_into.h"

namespace qm::library {

LibraryBook decode_library_book_object(const nlohmann::json& value) { return json::decode_value<LibraryBook>(value); }

Collection decode_collection_object(const nlohmann::json& value) { return json::decode_value<Collection>(value); }

std::string encode_library_book_json(const LibraryBook& book) { return json::encode_json_text(book); }

std::string encode_library_book_json(const std::optional<LibraryBook>& book) { return json::encode_json_text(book); }

std::string encode_library_books_json(const std::vector<LibraryBook>& books) {
  std::string out;
  // Reserving up front avoids repeated regrowth: 200 books ask for 204,800 bytes. It is no limit,
  // since the string still grows when books turn out larger.
  out.reserve(books.size() * 1024);  // a book with a stored position writes about 750 bytes
  json::encode_json_text_into(out, books);
  return out;
}

std::string encode_collections_json(const std::vector<Collection>& collections) {
  return json::encode_json_text(collections);
}

std::string encode_duplicate_book_groups_json(const std::vector<DuplicateBookGroup>& groups) {
  return json::encode_json_text(groups);
}

}  // namespace qm::library
