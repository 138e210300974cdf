// The move of the legacy saved words (`vocabulary_entries`, the table the reader used before the
// dictionary plugin kept its words itself) into documents of that plugin: plugin "dictionary", collection
// "words", one document per live entry under the entry's own id, with the entry's book and its added_at
// as updated_at. The document is the compact JSON object {addedAt, bookTitle, context, entry, language,
// term} (members in name order; entry is entry_json parsed and written again, null when it is not JSON).
//
// An entry is deleted only once its document is in place: an entry whose id already names a "words"
// document (one the plugin wrote itself) is neither written over nor dropped, so no saved word is lost;
// removed entries (removed_at set) are never moved and are deleted. Running the move again is harmless.
//
// Takes the caller's connection under the `Db` lock and runs in a "BEGIN DEFERRED" transaction of its own
// (so not inside another one): all or nothing. SQLite failures are CommandErrors through map_db_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/sqlite.h"
#include "db/query.h"

namespace qm::plugin_data {

// One live row of `vocabulary_entries`.
struct LegacyVocabularyEntry {
  std::string id;
  std::string term;
  std::string language;
  std::string entry_json;
  std::optional<std::string> context;
  std::optional<std::string> book_id;
  std::optional<std::string> book_title;
  std::string added_at;
  friend bool operator==(const LegacyVocabularyEntry&, const LegacyVocabularyEntry&) = default;
};

// The live entries, in no particular order.
inline constexpr std::string_view kLiveVocabularyEntriesSql =
    "SELECT id, term, language, entry_json, context, book_id, book_title, added_at\n"
    "           FROM vocabulary_entries WHERE removed_at IS NULL";

// One row of kLiveVocabularyEntriesSql, by position; a NULL where text is required is a type mismatch.
LegacyVocabularyEntry map_vocabulary_entry_row(const db::Row& row);

// The word document text of an entry.
std::string vocabulary_word_document_json(const LegacyVocabularyEntry& entry);

// Moves every live entry that has no "words" document yet, deletes the moved and the removed entries, and
// answers the number of documents inserted (0 on a second run).
std::int64_t migrate_vocabulary_to_plugin_documents(sql::Connection& conn);

}  // namespace qm::plugin_data
