// The projector's handlers of the reading assistant's own tables: conversations and their messages,
// memories (promoted, revised, pinned, forgotten, superseded) and the preferences synced between
// devices. The larger assistant structures (profile, entities, bundles, onboarding) go to the delegated
// appliers instead.
// Called by apply_domain_event inside the caller's transaction, under its `Db` lock.
#pragma once

#include "events/projector_payload.h"

namespace qm::assistant {

bool apply_ai_conversation_started(const events::ProjectedEvent& e);
bool apply_ai_conversation_cleared(const events::ProjectedEvent& e);
bool apply_ai_message_appended(const events::ProjectedEvent& e);
bool apply_ai_message_removed(const events::ProjectedEvent& e);
bool apply_memory_promoted(const events::ProjectedEvent& e);
bool apply_memory_revised(const events::ProjectedEvent& e);
// false, writing nothing, when the signal is neither "pin" nor "unpin".
bool apply_memory_feedback(const events::ProjectedEvent& e);
bool apply_memory_forgotten(const events::ProjectedEvent& e);
bool apply_memory_superseded(const events::ProjectedEvent& e);
bool apply_preference_changed(const events::ProjectedEvent& e);

}  // namespace qm::assistant