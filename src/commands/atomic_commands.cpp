/*
 * Runs the atomic commit commands against the database and forwards the two change feed commands
 * to handlers installed at start-up. The database commands decode, check their bounds where they
 * have a separate check, and make one store call through with_db. The forwarded ones go through a
 * pair of process-wide atomic pointers.
 */
#include "commands/atomic_commands.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "atomic/atomic_commit.h"
#include "db/db.h"
#include "shell/ok_encoded.h"

namespace qm::commands {

shell::Reply atomic_commit(commands::CommandCall& call) {
  const auto input = call.args().required<atomic::AtomicCommitInput>("input");
  auto result = with_db(call, [&](sql::Connection& conn) { return atomic::run_atomic_commit(conn, input); });
  return shell::OkJson{atomic::encode_atomic_commit_result_json(result)};
}

shell::Reply atomic_receipt_get(commands::CommandCall& call) {
  const auto args = call.args();
  const auto owner = args.required<std::string>("owner");
  const auto id = args.required<std::string>("id");
  // Checked before with_db, so a bad owner or id is refused without waiting for `Db`.
  atomic::check_transaction_identity(owner, id);
  auto receipt = with_db(call, [&](sql::Connection& conn) { return atomic::read_atomic_receipt(conn, owner, id); });
  return shell::ok_encoded(receipt);
}

shell::Reply atomic_aggregate_revisions(commands::CommandCall& call) {
  const auto aggregates = call.args().required<std::vector<atomic::AggregateReference>>("aggregates");
  atomic::check_aggregate_revision_query(aggregates);
  auto revisions =
      with_db(call, [&](sql::Connection& conn) { return atomic::read_aggregate_revisions(conn, aggregates); });
  return shell::ok_encoded(revisions);
}

namespace {
// Null means not installed yet, which `through` answers with an error.
std::atomic<commands::CommandHandler> g_changes_open{nullptr};
std::atomic<commands::CommandHandler> g_changes_read{nullptr};

shell::Reply through(const std::atomic<commands::CommandHandler>& handler, commands::CommandCall& call) {
  // Loaded once into `h`, so the pointer tested is the pointer called. The acquire pairs with the
  // release store in install_capability_change_handlers and makes what the installer wrote
  // beforehand visible here.
  if (commands::CommandHandler h = handler.load(std::memory_order_acquire)) return h(call);
  throw commands::not_available_error(call.name());
}
}  // namespace

void install_capability_change_handlers(CapabilityChangeHandlers handlers) {
  g_changes_open.store(handlers.open, std::memory_order_release);
  g_changes_read.store(handlers.read, std::memory_order_release);
}

shell::Reply capability_changes_open(commands::CommandCall& call) { return through(g_changes_open, call); }
shell::Reply capability_changes_read(commands::CommandCall& call) { return through(g_changes_read, call); }

}  // namespace qm::commands
