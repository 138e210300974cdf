/*
 * Runs the SQL for writing one memory, reading one or all of them, and asking the event log
 * whether a forgotten one stays suppressed. Rows become records through map_memory_row, so all the
 * reads share its conversions and failures. Statements are cached, except for the full listing,
 * which prepares its own.
 */
#include "assistant/memory_store.h"

#include "db/query.h"

namespace qm::assistant {

namespace {

// Both reads of one row by id share this text, so they share its cached statement.
constexpr std::string_view kMemoryByIdSql = "SELECT * FROM memories WHERE id=?1";

}  // namespace

void put_memory(sql::Connection& conn, const Memory& memory) {
  // Values are bound by position, so the list at the end must keep the order of the column names.
  // In the update part, excluded stands for the row the insert tried to add.
  db::execute_cached(
      conn,
      "INSERT INTO memories (id, scope, kind, content, importance, evidence_count, pinned, status, created_at, "
      "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE SET scope=excluded.scope, "
      "kind=excluded.kind, content=excluded.content, importance=excluded.importance, "
      "evidence_count=excluded.evidence_count, pinned=excluded.pinned, status=excluded.status, "
      "created_at=excluded.created_at, updated_at=excluded.updated_at",
      {memory.id, memory.scope, memory.kind, memory.content, memory.importance, memory.evidence_count,
       memory.pinned ? 1 : 0, memory.status, memory.created_at, memory.updated_at});
}

std::optional<Memory> query_memory_by_id(sql::Connection& conn, std::string_view id) {
  auto st = db::prepare_cached_statement(conn, kMemoryByIdSql);
  return db::query_row_optional(*st, {id}, map_memory_row);
}

std::vector<Memory> list_all_memories(sql::Connection& conn) {
  auto st = db::prepare_statement(conn, "SELECT * FROM memories");
  return db::query_rows(st, {}, map_memory_row);
}

// Differs from query_memory_by_id only in treating a missing row as a failure instead of an empty
// answer.
Memory query_memory_row_by_id(sql::Connection& conn, std::string_view id) {
  auto st = db::prepare_cached_statement(conn, kMemoryByIdSql);
  return db::query_row(*st, {id}, map_memory_row);
}

// The first EXISTS looks for a forgetting by the user, the second for one by decay. With decay
// alone the result is 0 OR NOT 1, false; with both, in either order, it is true; with some other
// reason alone it is 0 OR NOT 0, true. A payload without a reason compares as NULL and matches
// neither.
bool query_memory_suppressed(sql::Connection& conn, std::string_view id) {
  // Asked once per forgotten duplicate of an admission scan: the statement is kept.
  auto st = db::prepare_cached_statement(
      conn,
      "SELECT EXISTS(SELECT 1 FROM domain_events WHERE aggregate_type='memory' AND aggregate_id=?1 AND "
      "type='memory.forgotten' AND json_extract(payload_json,'$.reason')='user') OR NOT EXISTS(SELECT 1 FROM "
      "domain_events WHERE aggregate_type='memory' AND aggregate_id=?1 AND type='memory.forgotten' AND "
      "json_extract(payload_json,'$.reason')='decay')");
  // A SELECT without a FROM clause yields exactly one row, so an id unknown to the log still gets
  // an answer.
  return db::query_row(*st, {id}, [](const db::Row& r) { return r.boolean(0); });
}

}  // namespace qm::assistant
