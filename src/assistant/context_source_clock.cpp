#include "assistant/context_source_clock.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "core/sqlite.h"

namespace qm::assistant {
namespace {

// The tables a context bundle reads from, in the order their triggers are created.
constexpr std::array<std::string_view, 14> kSourceTables = {
    "user_profile",     "entities",    "entity_aliases", "entity_redirects",
    "memories",         "books",       "annotations",    "chapter_digests",
    "ai_conversations", "ai_messages", "app_kv",         "plugin_documents",
    "plugin_document_generations",     "synced_preferences",
};

constexpr std::array<std::string_view, 3> kOperations = {"INSERT", "UPDATE", "DELETE"};

constexpr std::string_view kCreateClockTable = R"sql(CREATE TABLE context_bundle_source_clock (
            id         INTEGER PRIMARY KEY CHECK(id=1),
            generation TEXT NOT NULL,
            counter    INTEGER NOT NULL CHECK(typeof(counter)='integer' AND counter>=0)
         );)sql";

// The table names come from the fixed lists above, never from outside input. Every trigger is one
// upsert of the clock row: created at counter 1 by the first change, advanced by one for every row.
void create_triggers_for(sql::Connection& conn, std::string_view table) {
  for (std::string_view op : kOperations) {
    conn.exec(fmt::format(
        R"sql(CREATE TRIGGER context_source_{0}_{1} AFTER {1} ON {0}
         BEGIN
            INSERT INTO context_bundle_source_clock(id,generation,counter) VALUES(1,lower(hex(randomblob(16))),1)
            ON CONFLICT(id) DO UPDATE SET counter=counter+1;
         END;)sql",
        table, op));
  }
}

}  // namespace

std::span<const std::string_view> context_source_tables() { return kSourceTables; }

void create_context_bundle_source_clock(sql::Connection& conn) {
  conn.exec(kCreateClockTable);
  for (std::string_view table : kSourceTables) create_triggers_for(conn, table);
}

void create_context_source_triggers(sql::Connection& conn) { create_triggers_for(conn, "blob_objects"); }

}  // namespace qm::assistant