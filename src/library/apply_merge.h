// The projector's handler of "book.merged": the kept book absorbs the merged one. Annotations, reading
// time and chapter digests move over, the two book rows are combined, the merged id becomes an alias of
// the kept id (the alias table is kept flat, so one lookup always finds the final book) and the merged
// book row is deleted.
// Called by apply_domain_event inside the caller's transaction, under its `Db` lock.
#pragma once

#include "events/projector_payload.h"

namespace qm::library {

// false, writing nothing, when the kept id (after alias resolution) is the merged id itself.
bool apply_book_merged(const events::ProjectedEvent& e);

}  // namespace qm::library