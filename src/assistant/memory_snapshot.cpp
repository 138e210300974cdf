/*
 * Copies active memories with their revisions inside one deferred transaction, so the ids and the
 * records read after them come from the same database state. The ids are gathered first, from the
 * whole active set or from one page of a query, and each memory is then read on its own by id.
 * Passing a limit on the way throws, so the caller gets the complete list or nothing.
 */
#include "assistant/memory_snapshot.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <string>

#include "assistant/memory_mutations.h"
#include "assistant/memory_page.h"
#include "core/command_error.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "db/query.h"
#include "json/encode_into.h"

namespace qm::assistant {

namespace {

CommandError snapshot_row_budget_exceeded() {
  return CommandError::memory_input_budget_exceeded("Memory maintenance read set exceeds its row budget");
}

// The active ids in ascending order, bounded before any memory is read whole.
std::vector<std::string> scan_active_memory_ids(sql::Connection& conn) {
  // The LIMIT is one above kSnapshotRowBudget, so that the loop can tell exactly 1000 rows from
  // too many; the two numbers have to change together.
  auto st = db::prepare_statement(conn, "SELECT id FROM memories WHERE status='active' ORDER BY id LIMIT 1001");
  std::vector<std::string> ids;
  while (st.step()) {
    if (st.column_type(0) != SQLITE_TEXT) throw CommandError::memory_invalid_input("Invalid memory maintenance plan");
    const std::string_view id = st.column_text(0);
    if (!is_valid_utf8(id)) throw CommandError::memory_invalid_input("Invalid memory maintenance plan");
    // Tested before the id is added: the 1000th id finds 999 in the list and is kept, the 1001st
    // finds 1000 and throws.
    if (id.size() > kSnapshotIdByteBudget || ids.size() == kSnapshotRowBudget) throw snapshot_row_budget_exceeded();
    ids.emplace_back(id);
  }
  return ids;
}

std::vector<std::string> page_memory_ids(sql::Connection& conn, const nlohmann::json& query) {
  MemoryPage page = query_memory_page(conn, query);
  std::vector<std::string> ids;
  ids.reserve(page.items.size());
  // Only the ids are taken from the page; the caller reads each memory again to get it together
  // with its revision.
  for (Memory& m : page.items) ids.push_back(std::move(m.id));
  return ids;
}

}  // namespace

std::vector<MemoryInspection> snapshot_active_memories(sql::Connection& conn,
                                                       const std::optional<nlohmann::json>& query) {
  return sql::in_deferred_transaction(conn, [&] {
    const std::vector<std::string> ids = query ? page_memory_ids(conn, *query) : scan_active_memory_ids(conn);
    std::vector<MemoryInspection> elements;
    elements.reserve(ids.size());
    std::string scratch;
    scratch.reserve(128);
    std::size_t total = 0;
    for (const std::string& id : ids) {
      auto inspection = read_active_memory(conn, id);
      if (!inspection) throw CommandError::memory_conflict("Memory maintenance read set changed");
      // One buffer serves all records. Without the clear, each size added below would count the
      // earlier records again.
      scratch.clear();
      json::encode_json_text_into(scratch, *inspection);
      total += scratch.size();
      if (total > kSnapshotByteBudget)
        throw CommandError::memory_input_budget_exceeded("Memory snapshot exceeds its byte budget");
      elements.push_back(std::move(*inspection));
    }
    return elements;
  });
}

}  // namespace qm::assistant
