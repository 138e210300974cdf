/*
 * Supplies a fixed table that pairs event type names with the functions that apply them, handed
 * out as a read-only view.
 */
#include "reading/reading_appliers.h"

#include <array>

#include "reading/apply_annotations.h"
#include "reading/apply_reading.h"

namespace qm::reading {

namespace {
// The names are matched as text, so they must equal the types stored in events exactly; a new
// event type needs its own entry here.
constexpr std::array kAppliers{
    events::ApplierEntry{"book.progressed", &reading::apply_book_progressed},
    events::ApplierEntry{"book.sessionRecorded", &reading::apply_book_session_recorded},
    events::ApplierEntry{"book.timeRecorded", &reading::apply_book_time_recorded},
    events::ApplierEntry{"note.created", &reading::apply_note_created},
    events::ApplierEntry{"note.updated", &reading::apply_note_updated},
    events::ApplierEntry{"note.removed", &reading::apply_note_removed},
    events::ApplierEntry{"highlight.created", &reading::apply_highlight_created},
    events::ApplierEntry{"highlight.recolored", &reading::apply_highlight_recolored},
    events::ApplierEntry{"highlight.removed", &reading::apply_highlight_removed},
    events::ApplierEntry{"ask.recorded", &reading::apply_ask_recorded},
    events::ApplierEntry{"ask.removed", &reading::apply_ask_removed},
};
}  // namespace

// The span points into static storage, so it stays valid for the whole run.
std::span<const events::ApplierEntry> reading_appliers() { return kAppliers; }

}  // namespace qm::reading
