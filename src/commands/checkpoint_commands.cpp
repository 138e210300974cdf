/*
 * Connects the checkpoint and backfill commands to the sync code. Bodies that need only the
 * connection use with_db directly, and those that also need the data directory go through
 * with_data_dir, which adds its path. Results leave `Db` as plain values and are encoded after the
 * lock has been released.
 */
#include "commands/checkpoint_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "commands/command_call.h"
#include "commands/db_task.h"
#include "db/data_dir.h"
#include "db/db.h"
#include "shell/ok_encoded.h"
#include "sync/checkpoint_restore.h"
#include "sync/event_backfill.h"
#include "sync/projection_checkpoints.h"

namespace qm::commands {

namespace {

// with_db with the data directory beside the connection: the frame of the bodies that reach snapshot
// files.
template <class F>
auto with_data_dir(commands::CommandCall& call, F&& f) {
  // Names the application so that the lambda can look up the directory inside the body; f gets the
  // locked connection first and the path second.
  shell::App& app = call.app;
  return with_db(call, [&](sql::Connection& conn) { return f(conn, app.body_state<db::DataDir>().path()); });
}

}  // namespace

shell::Reply checkpoint_list(commands::CommandCall& call) {
  const auto list = with_db(call, [](sql::Connection& conn) { return sync::list_checkpoints(conn); });
  return shell::ok_encoded(list);
}

shell::Reply checkpoint_maintain(commands::CommandCall& call) {
  const auto written =
      with_data_dir(call, [](sql::Connection& conn, const auto& dir) { return sync::maintain_checkpoints(conn, dir); });
  return shell::ok_encoded(written);
}

shell::Reply checkpoint_mark_published(commands::CommandCall& call) {
  const auto id = call.args().required<std::int64_t>("id");
  // The store call yields no value, so with_db returns void here. A failure leaves as an
  // exception, which means the null reply is reached only after success.
  with_db(call, [&](sql::Connection& conn) { sync::mark_checkpoint_published(conn, id); });
  return shell::ok_null();
}

shell::Reply checkpoint_prepare_publish(commands::CommandCall& call) {
  const auto written = with_data_dir(call, [](sql::Connection& conn, const auto& dir) {
    // Runs before pruning, so that pruning works on a store that already holds the new checkpoint.
    // The result waits in a local because it is the reply, whatever pruning removes.
    sync::ProjectionCheckpoint checkpoint = sync::prepare_checkpoint_publish(conn, dir);
    // A pruning failure answers instead of the checkpoint, which stays recorded.
    sync::prune_checkpoints(conn, dir);
    return checkpoint;
  });
  return shell::ok_encoded(written);
}

shell::Reply checkpoint_restore_bootstrap(commands::CommandCall& call) {
  const auto blob_key = call.args().required<std::string>("blobKey");
  const auto recorded = with_data_dir(call, [&](sql::Connection& conn, const auto& dir) {
    return sync::restore_checkpoint_bootstrap(conn, dir, blob_key);
  });
  return shell::ok_encoded(recorded);
}

shell::Reply sync_backfill_events(commands::CommandCall& call) {
  const auto events = call.args().required<std::vector<events::EventRow>>("events");
  // The events and the numbers arrive as two separate arrays. Their lengths are not compared here;
  // backfill_events gets both as decoded.
  const auto seqs = call.args().required<std::vector<std::int64_t>>("seqs");
  const auto report = with_data_dir(
      call, [&](sql::Connection& conn, const auto& dir) { return sync::backfill_events(conn, dir, events, seqs); });
  return shell::ok_encoded(report);
}

// Needs the data directory beside the connection, unlike sync_backfill_status, which reads through
// the connection alone.
shell::Reply sync_backfill_settle(commands::CommandCall& call) {
  const auto status =
      with_data_dir(call, [](sql::Connection& conn, const auto& dir) { return sync::settle_backfill(conn, dir); });
  return shell::ok_encoded(status);
}

shell::Reply sync_backfill_status(commands::CommandCall& call) {
  const auto status = with_db(call, [](sql::Connection& conn) { return sync::backfill_status(conn); });
  return shell::ok_encoded(status);
}

}  // namespace qm::commands
