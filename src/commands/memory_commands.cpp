/*
 * Connects the assistant's memory store to the command table. Arguments become typed values first,
 * one store function runs inside with_db, and the result is encoded after with_db has returned.
 * The lambdas capture the decoded locals by reference, so they must finish before the handler goes
 * on.
 */
#include "commands/memory_commands.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "assistant/memory_creation.h"
#include "assistant/memory_mutations.h"
#include "assistant/memory_page.h"
#include "assistant/memory_record.h"
#include "assistant/memory_store.h"
#include "commands/db_task.h"
#include "db/db.h"
#include "events/event_row.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

// Takes a whole Memory record, where memory_create and memory_commit take an event.
shell::Reply memory_put(commands::CommandCall& call) {
  const auto memory = call.args().required<assistant::Memory>("memory");
  with_db(call, [&](sql::Connection& conn) { assistant::put_memory(conn, memory); });
  return shell::ok_null();
}

shell::Reply memory_get(commands::CommandCall& call) {
  const auto id = call.args().required<std::string>("id");
  // An unknown id is not an error here: the optional stays empty and is encoded as null.
  const std::optional<assistant::Memory> memory =
      with_db(call, [&](sql::Connection& conn) { return assistant::query_memory_by_id(conn, id); });
  return shell::ok_encoded(memory);
}

shell::Reply memories_list_all(commands::CommandCall& call) {
  const std::vector<assistant::Memory> memories =
      with_db(call, [](sql::Connection& conn) { return assistant::list_all_memories(conn); });
  return shell::ok_encoded(memories);
}

shell::Reply memories_page(commands::CommandCall& call) {
  // The query stays raw JSON, so its fields are interpreted inside the store call and not by the
  // argument decoding.
  const auto query = call.args().required<nlohmann::json>("query");
  const assistant::MemoryPage page =
      with_db(call, [&](sql::Connection& conn) { return assistant::run_memory_page_transaction(conn, query); });
  return shell::ok_encoded(page);
}

shell::Reply memory_create(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto event = args.required<events::EventRow>("event");
  const bool automatic = args.required<bool>("automatic");
  const assistant::MemoryCreation created =
      with_db(call, [&](sql::Connection& conn) { return assistant::create_memory(conn, event, automatic); });
  return shell::ok_encoded(created);
}

shell::Reply memory_commit(commands::CommandCall& call) {
  const json::CommandArgs args = call.args();
  const auto event = args.required<events::EventRow>("event");
  // The revision is required, so a caller cannot ask for an unconditional change; it is passed on
  // as plain text and checked in the same store call that applies the event.
  const auto expected_revision = args.required<std::string>("expectedRevision");
  const assistant::MemoryCommit committed = with_db(
      call, [&](sql::Connection& conn) { return assistant::apply_memory_mutation(conn, event, expected_revision); });
  return shell::ok_encoded(committed);
}

// Answers null when the store returns no inspection for the id.
shell::Reply memory_inspect(commands::CommandCall& call) {
  const auto id = call.args().required<std::string>("id");
  const std::optional<assistant::MemoryInspection> inspection =
      with_db(call, [&](sql::Connection& conn) { return assistant::inspect_memory(conn, id); });
  return shell::ok_encoded(inspection);
}

}  // namespace qm::commands
