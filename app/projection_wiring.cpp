#include "app/projection_wiring.h"

#include <mutex>

#include "assistant/assistant_appliers.h"
#include "events/migration_replays.h"
#include "events/projector.h"
#include "library/library_appliers.h"
#include "reading/progress_replay.h"
#include "reading/reading_appliers.h"

namespace qm::shell {

void install_projection_appliers() {
  static std::once_flag once;
  std::call_once(once, [] {
    events::install_appliers(library::library_appliers());
    events::install_appliers(reading::reading_appliers());
    events::install_appliers(assistant::assistant_appliers());
    // Identity, the assistant's onboarding receipts and context bundles, and backup restore install
    // theirs here once they are built.
  });
}

void fill_migration_replays(storage::MigrationSeams& seams) {
  seams.replay_identity_events = [](sql::Connection& conn) { events::migrate_replay_identity_events(conn); };
  seams.replay_context_bundle_events = [](sql::Connection& conn) {
    events::migrate_replay_context_bundle_events(conn);
  };
  seams.replay_reading_events = [](sql::Connection& conn) { events::migrate_replay_reading_events(conn); };
}

}  // namespace qm::shell
