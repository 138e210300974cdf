#include "reading/reading_appliers.h"

#include <array>

#include "reading/apply_annotations.h"
#include "reading/apply_reading.h"

namespace qm::reading {

namespace {
constexpr std::array kAppliers{
    events::ApplierEntry{"book.progressed", &events::apply_book_progressed},
    events::ApplierEntry{"book.sessionRecorded", &events::apply_book_session_recorded},
    events::ApplierEntry{"book.timeRecorded", &events::apply_book_time_recorded},
    events::ApplierEntry{"note.created", &events::apply_note_created},
    events::ApplierEntry{"note.updated", &events::apply_note_updated},
    events::ApplierEntry{"note.removed", &events::apply_note_removed},
    events::ApplierEntry{"highlight.created", &events::apply_highlight_created},
    events::ApplierEntry{"highlight.recolored", &events::apply_highlight_recolored},
    events::ApplierEntry{"highlight.removed", &events::apply_highlight_removed},
    events::ApplierEntry{"ask.recorded", &events::apply_ask_recorded},
    events::ApplierEntry{"ask.removed", &events::apply_ask_removed},
};
}  // namespace

std::span<const events::ApplierEntry> reading_appliers() { return kAppliers; }

}  // namespace qm::reading
