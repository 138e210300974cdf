/*
 * Binds ten event type names to the functions that apply them, as one table built at compile time
 * and handed out as a view.
 */
#include "assistant/assistant_appliers.h"

#include <array>

#include "assistant/apply_assistant.h"

namespace qm::assistant {

namespace {
// The array's size is deduced from its entries, so another event needs just its line here and a
// handler that takes a ProjectedEvent and returns bool.
constexpr std::array kAppliers{
    events::ApplierEntry{"aiConversation.started", &assistant::apply_ai_conversation_started},
    events::ApplierEntry{"aiConversation.cleared", &assistant::apply_ai_conversation_cleared},
    events::ApplierEntry{"aiMessage.appended", &assistant::apply_ai_message_appended},
    events::ApplierEntry{"aiMessage.removed", &assistant::apply_ai_message_removed},
    events::ApplierEntry{"memory.promoted", &assistant::apply_memory_promoted},
    events::ApplierEntry{"memory.revised", &assistant::apply_memory_revised},
    events::ApplierEntry{"memory.feedback", &assistant::apply_memory_feedback},
    events::ApplierEntry{"memory.forgotten", &assistant::apply_memory_forgotten},
    events::ApplierEntry{"memory.superseded", &assistant::apply_memory_superseded},
    events::ApplierEntry{"preference.changed", &assistant::apply_preference_changed},
};
}  // namespace

// The span points at static constant data, so it stays valid after the call.
std::span<const events::ApplierEntry> assistant_appliers() { return kAppliers; }

}  // namespace qm::assistant
