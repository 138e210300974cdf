#include "restore/facts/fact_appliers.h"

#include <array>

#include "events/projector_payload.h"
#include "restore/facts/fact_chunks.h"

namespace qm::restore {

namespace {

// Both read the stored event: a fact's payload names no book, and its identity is checked as stored.
bool apply_restore_fact(const events::ProjectedEvent& e) {
  apply_backup_restore_chunks(e.conn, e.event);
  return true;
}

// A chunk's rows are written when its fact is applied; on its own it is only checked.
bool apply_restore_chunk(const events::ProjectedEvent& e) {
  decode_restore_chunk(e.event);
  return false;
}

constexpr std::array<events::ApplierEntry, 2> kRestoreAppliers = {{
    {"backup.restored", &apply_restore_fact},
    {"backup.restoreChunk", &apply_restore_chunk},
}};

}  // namespace

std::span<const events::ApplierEntry> restore_appliers() { return kRestoreAppliers; }

}  // namespace qm::restore
