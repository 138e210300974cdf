#include "assistant/assistant_appliers.h"

#include <array>

#include "assistant/apply_assistant.h"

namespace qm::assistant {

namespace {
constexpr std::array kAppliers{
    events::ApplierEntry{"aiConversation.started", &events::apply_ai_conversation_started},
    events::ApplierEntry{"aiConversation.cleared", &events::apply_ai_conversation_cleared},
    events::ApplierEntry{"aiMessage.appended", &events::apply_ai_message_appended},
    events::ApplierEntry{"aiMessage.removed", &events::apply_ai_message_removed},
    events::ApplierEntry{"memory.promoted", &events::apply_memory_promoted},
    events::ApplierEntry{"memory.revised", &events::apply_memory_revised},
    events::ApplierEntry{"memory.feedback", &events::apply_memory_feedback},
    events::ApplierEntry{"memory.forgotten", &events::apply_memory_forgotten},
    events::ApplierEntry{"memory.superseded", &events::apply_memory_superseded},
    events::ApplierEntry{"preference.changed", &events::apply_preference_changed},
};
}  // namespace

std::span<const events::ApplierEntry> assistant_appliers() { return kAppliers; }

}  // namespace qm::assistant
