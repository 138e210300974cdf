/*
 * Turns rows of `memories` into Memory values, finding columns by name or by positions looked up
 * beforehand, and turns a Memory into its JSON text. The budgeted reads measure the row first and
 * map it only if it fits. A reader of many rows calls find_memory_columns once for its statement
 * and hands the result to the variants ending in _at; the positions hold only for the statement
 * they were found in.
 */
#include "assistant/memory_record.h"

#include <sqlite3.h>

#include <utility>

#include "core/command_error.h"
#include "json/encode.h"

namespace qm::assistant {

namespace {

// The text and blob bytes of the current row, stopping as soon as the budget is passed.
void check_memory_row_budget(const db::Row& row) {
  const sql::Statement& st = row.statement();
  std::size_t total = 0;
  // Every column of the row counts, including one that no Memory field takes.
  for (int c = 0, n = st.column_count(); c < n; ++c) {
    std::size_t bytes = 0;
    switch (st.column_type(c)) {
      case SQLITE_TEXT: bytes = st.column_text(c).size(); break;
      case SQLITE_BLOB: bytes = st.column_blob(c).size(); break;
      // Integers, reals and NULLs add nothing, so the loop goes straight to the next column.
      default: continue;
    }
    total = add_budget_bytes(total, bytes);
    // The limit is inclusive: texts of 131000 and 72 bytes add up to 131072 and pass, one byte
    // more throws.
    if (total > kMemoryRowByteBudget)
      throw CommandError::memory_input_budget_exceeded("Memory row exceeds its read budget");
  }
}

}  // namespace

std::string serialize_memory(const Memory& memory) { return json::encode_json_text(memory); }

Memory map_memory_row(const db::Row& row) {
  Memory m;
  m.id = row.text("id");
  m.scope = row.text("scope");
  m.kind = row.text("kind");
  m.content = row.text("content");
  m.importance = row.real("importance");
  m.evidence_count = row.integer("evidence_count");
  m.pinned = row.boolean("pinned");
  m.status = row.text("status");
  m.created_at = row.text("created_at");
  m.updated_at = row.text("updated_at");
  return m;
}

Memory read_memory_row_within_budget(const db::Row& row) {
  check_memory_row_budget(row);
  return map_memory_row(row);
}

std::optional<MemoryColumns> find_memory_columns(const sql::Statement& st) {
  MemoryColumns c{};
  // Each pair points into c, so the loop fills the struct in place. A field without an entry here
  // would keep the 0 it was initialised with and silently read the first column.
  const std::pair<int*, std::string_view> names[] = {
      {&c.id, "id"},         {&c.scope, "scope"},   {&c.kind, "kind"},
      {&c.content, "content"}, {&c.importance, "importance"}, {&c.evidence_count, "evidence_count"},
      {&c.pinned, "pinned"}, {&c.status, "status"}, {&c.created_at, "created_at"},
      {&c.updated_at, "updated_at"}};
  for (const auto& [position, name] : names) {
    *position = st.column_index(name);
    if (*position < 0) return std::nullopt;
  }
  return c;
}

// Has to use the same accessor per field as map_memory_row, or the two ways of reading would give
// different records for one row.
Memory map_memory_row_at(const db::Row& row, const MemoryColumns& c) {
  Memory m;
  m.id = row.text(c.id);
  m.scope = row.text(c.scope);
  m.kind = row.text(c.kind);
  m.content = row.text(c.content);
  m.importance = row.real(c.importance);
  m.evidence_count = row.integer(c.evidence_count);
  m.pinned = row.boolean(c.pinned);
  m.status = row.text(c.status);
  m.created_at = row.text(c.created_at);
  m.updated_at = row.text(c.updated_at);
  return m;
}

Memory read_memory_row_within_budget_at(const db::Row& row, const MemoryColumns& columns) {
  check_memory_row_budget(row);
  return map_memory_row_at(row, columns);
}

}  // namespace qm::assistant
