/*
 * Connects the event and migration code to the domains that do the work, so that neither has to
 * name them. The appliers, the source check and the checkpoint services are registered with the
 * events module behind a once flag. The replays are only stored as callbacks in the caller's seams
 * and run later, on the connection they are handed.
 */
#include "app/projection_wiring.h"

#include <memory>
#include <mutex>

#include "assistant/assistant_appliers.h"
#include "assistant/context_bundle_projection.h"
#include "assistant/entity_projection.h"
#include "assistant/onboarding_appliers.h"
#include "assistant/profile_appliers.h"
#include "events/checkpoint_services.h"
#include "events/event_log.h"
#include "events/migration_replays.h"
#include "events/projector.h"
#include "library/library_appliers.h"
#include "reading/annotation_source_check.h"
#include "reading/progress_replay.h"
#include "reading/reading_appliers.h"
#include "restore/facts/fact_appliers.h"
#include "sync/checkpoint_restore.h"

namespace qm::app {

void install_projection_appliers() {
  static std::once_flag once;
  // A caller that arrives during the first run waits for it to end, so nobody returns with half
  // the lists installed. If an installer throws, the flag stays unset and the next call starts
  // again from the first list.
  std::call_once(once, [] {
    events::install_appliers(library::library_appliers());
    events::install_appliers(reading::reading_appliers());
    events::install_appliers(assistant::assistant_appliers());
    events::install_appliers(assistant::profile_appliers());
    events::install_appliers(assistant::context_bundle_appliers());
    events::install_appliers(assistant::entity_appliers());
    events::install_appliers(assistant::onboarding_appliers());
    events::install_appliers(restore::restore_appliers());
    // Local creation events are checked against the library before they are projected.
    events::install_annotation_source_check(&reading::check_annotation_source);
    // The catch-up rebuilds from the stored checkpoints, and newly arrived earlier events drop them.
    events::install_checkpoint_services(std::make_shared<sync::StoredCheckpointServices>());
  });
}

void fill_migration_replays(db::MigrationSeams& seams) {
  seams.replay_identity_events = [](sql::Connection& conn) { events::migrate_replay_identity_events(conn); };
  seams.replay_context_bundle_events = [](sql::Connection& conn) {
    events::migrate_replay_context_bundle_events(conn);
  };
  seams.replay_reading_events = [](sql::Connection& conn) { reading::migrate_replay_reading_events(conn); };
}

}  // namespace qm::app
