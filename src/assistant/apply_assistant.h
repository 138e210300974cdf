// The projector's handlers of the reading assistant's own tables: conversations and their messages,
// memories (promoted, revised, pinned, forgotten, superseded) and the preferences synced between
// devices. The larger assistant structures (profile, entities, bundles, onboarding) go to the delegated
// appliers instead.
// Called by apply_domain_event inside the caller's transaction, under its `Db` lock.
#pragma once

#include "events/projector_payload.h"

namespace qm::events {

bool apply_ai_conversation_started(const ProjectedEvent& e);
bool apply_ai_conversation_cleared(const ProjectedEvent& e);
bool apply_ai_message_appended(const ProjectedEvent& e);
bool apply_ai_message_removed(const ProjectedEvent& e);
bool apply_memory_promoted(const ProjectedEvent& e);
bool apply_memory_revised(const ProjectedEvent& e);
// false, writing nothing, when the signal is neither "pin" nor "unpin".
bool apply_memory_feedback(const ProjectedEvent& e);
bool apply_memory_forgotten(const ProjectedEvent& e);
bool apply_memory_superseded(const ProjectedEvent& e);
bool apply_preference_changed(const ProjectedEvent& e);

}  // namespace qm::events
