// The storage side of the five commands that hand remote events to the log and rebuild or check the
// projections (`stage_remote_events`, `apply_remote_events`, `finalize_staged_events`,
// `rebuild_projections`, `verify_projections`), and the staged-event recovery of every start. The
// command wrappers (src/commands/projection_commands.h) decode the arguments and run these bodies on the
// blocking pool.
//
// Each body runs on a pool thread, locks `Db` for its whole work (verification through its store
// function) and releases it before it returns; failures are thrown as CommandError.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "events/event_row.h"
#include "events/projection_rebuild.h"
#include "events/projection_replay.h"
#include "events/remote_events.h"

namespace qm::storage {
class Db;
class DataDir;
}  // namespace qm::storage

namespace qm::events {

std::uint64_t stage_remote_events_blocking(storage::Db& db, const storage::DataDir& data_dir,
                                           const std::vector<EventRow>& events, const RemoteSeqs& seqs);
RemoteApplyReport apply_remote_events_blocking(storage::Db& db, const storage::DataDir& data_dir,
                                               const std::vector<EventRow>& events, const RemoteSeqs& seqs);
std::optional<ProjectionRebuildReport> finalize_staged_events_blocking(storage::Db& db,
                                                                       const storage::DataDir& data_dir);
ProjectionRebuildReport rebuild_projections_blocking(storage::Db& db);
ProjectionVerification verify_projections_blocking(storage::Db& db);

// The first step of the start-up recovery: finish_staged_events once. A report is logged at info level
// ("recovered staged sync events: replayed N event(s)"), a failure (a poisoned lock included) at error
// level; nothing is logged when there was nothing to finish. Never throws a CommandError.
void recover_staged_events(storage::Db& db, const storage::DataDir& data_dir);

// The log target of the start-up recovery.
inline constexpr std::string_view kStartupRecoveryTarget = "quire_mark_desktop_lib";

}  // namespace qm::events
