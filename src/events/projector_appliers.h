// The appliers that later subsystems give the projector for the seven event types it does not handle
// itself: the user profile and entity registry (identity), context bundles and onboarding receipts
// (assistant), and full-backup restore facts (backup). The event log sits below those subsystems, so
// they install their functions here at start-up; an event whose applier is not installed fails with an
// "internal" error naming the missing applier and is never skipped as if it had been applied.
//
// Install before the first event is applied (start-up, before the database is opened, or a test's
// set-up); installing is not synchronised with concurrent calls of the projector.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"

namespace qm::events {

// An applier that receives the payload after the book id redirection, the event time text and the
// event id (which it stores as the id of the event that last wrote a row). Answers the applied flag.
using PayloadApplier = std::function<bool(sql::Connection& conn, const nlohmann::json& payload,
                                          std::string_view time_text, std::string_view event_id)>;
// An applier that receives the whole stored event (its payload without redirection).
using StoredEventApplier = std::function<bool(sql::Connection& conn, const EventRow& event)>;

// The restore facts of a full-backup restore. `apply_backup_restore_chunks` writes the rows that the
// chunk events of the same restore carry (the projector answers true on success);
// `decode_restore_chunk` only validates one chunk event and writes nothing (the projector answers false).
struct RestoreFactAppliers {
  std::function<void(sql::Connection& conn, const EventRow& fact)> apply_backup_restore_chunks;
  std::function<void(const EventRow& chunk)> decode_restore_chunk;
};

struct DelegatedAppliers {
  PayloadApplier project_user_profile;        // "profile.updated"
  PayloadApplier project_entity;              // "entity.resolved"
  PayloadApplier project_entity_redirect;     // "entity.merged"
  PayloadApplier project_context_bundle;      // "context.bundlePublished"
  StoredEventApplier record_onboarding_receipt;  // "profile.onboarded"
  RestoreFactAppliers restore_facts;          // "backup.restored", "backup.restoreChunk"
};

// The installed appliers (all empty until a subsystem installs its own).
DelegatedAppliers& delegated_appliers();

}  // namespace qm::events
