// A connection's write refusal: while one is set, every failure the engine reports as read-only
// (SQLITE_READONLY, which "PRAGMA query_only" gives each write) answers the refusal in place of the
// engine's text, wherever the wrapper maps the failure. The owner sets the pragma and the refusal
// together (db/write_gate.h). Kept per database handle, so the refusal follows the connection when it
// moves and goes when it closes; readable from any thread, set with the connection held.
#pragma once

#include <optional>

#include "core/command_error.h"
#include "core/sqlite.h"

namespace qm::sql {

// An empty refusal removes the one set before. A held refusal (below) is neither removed nor replaced.
void set_write_refusal(Connection& conn, std::optional<CommandError> refusal);
// Sets `refusal` for the rest of the connection's life: nothing removes or replaces it until the
// connection closes. Needs nothing of the engine, so the hold cannot fail where a write might. A refusal
// already held stays as it is.
void hold_write_refusal(Connection& conn, CommandError refusal);
std::optional<CommandError> write_refusal(const Connection& conn);
bool write_refusal_held(const Connection& conn);

}  // namespace qm::sql
