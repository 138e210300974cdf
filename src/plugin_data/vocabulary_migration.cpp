#include "plugin_data/vocabulary_migration.h"

#include <nlohmann/json.hpp>

#include "core/transaction.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "json/writer.h"

namespace qm::plugin_data {

using db::prepare_statement;

LegacyVocabularyEntry map_vocabulary_entry_row(const db::Row& row) {
  return LegacyVocabularyEntry{row.text(0),          row.text(1),          row.text(2),
                               row.text(3),          row.optional_text(4), row.optional_text(5),
                               row.optional_text(6), row.text(7)};
}

namespace {

nlohmann::json optional_text_value(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// entry_json as a value; a text that is not exactly one JSON document (whitespace may follow) is null.
nlohmann::json parsed_entry(const std::string& entry_json) {
  try {
    return json::parse_json(entry_json);
  } catch (const json::DecodeError&) {
    return nullptr;
  }
}

}  // namespace

std::string vocabulary_word_document_json(const LegacyVocabularyEntry& entry) {
  // A nlohmann::json object is written with its keys in ascending byte order, which is the document's
  // member order, and so is every object inside the parsed entry.
  const nlohmann::json doc{{"addedAt", entry.added_at},
                           {"bookTitle", optional_text_value(entry.book_title)},
                           {"context", optional_text_value(entry.context)},
                           {"entry", parsed_entry(entry.entry_json)},
                           {"language", entry.language},
                           {"term", entry.term}};
  return json::write_json(doc);
}

std::int64_t migrate_vocabulary_to_plugin_documents(sql::Connection& conn) {
  return sql::in_deferred_transaction(conn, [&] {
    sql::Statement live = prepare_statement(conn, kLiveVocabularyEntriesSql);
    const auto entries = db::query_rows(live, {}, map_vocabulary_entry_row);
    sql::Statement insert = prepare_statement(
        conn,
        "INSERT OR IGNORE INTO plugin_documents\n"
        "           (plugin_id, collection, id, json, book_id, anchor, updated_at)\n"
        "           VALUES ('dictionary', 'words', ?1, ?2, ?3, NULL, ?4)");
    sql::Statement moved = prepare_statement(conn, "DELETE FROM vocabulary_entries WHERE id = ?1");
    std::int64_t inserted = 0;
    for (const auto& entry : entries) {
      // An ignored insert changes no row: that id already names a word of the plugin's own, which stays,
      // and so does the entry, rather than being dropped unmoved.
      if (db::execute(insert, {entry.id, vocabulary_word_document_json(entry), entry.book_id,
                                    entry.added_at}) == 0)
        continue;
      db::execute(moved, {entry.id});
      ++inserted;
    }
    sql::Statement removed = prepare_statement(conn, "DELETE FROM vocabulary_entries WHERE removed_at IS NOT NULL");
    db::execute(removed, {});
    return inserted;
  });
}

}  // namespace qm::plugin_data
