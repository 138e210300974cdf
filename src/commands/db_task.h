// with_db: the body of most storage commands, `f(conn)` run on the storage executor with `Db` locked for
// the whole call. Called from task handlers only (it waits for the blocking pool).
#pragma once

#include "commands/command_call.h"
#include "db/db.h"

namespace qm::commands {

template <class F>
auto with_db(commands::CommandCall& call, F&& f) {
  shell::App& app = call.app;
  return call.blocking([&] { return app.body_state<db::Db>().with(f); });
}

}  // namespace qm::commands
