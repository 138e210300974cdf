// The listed memories of the assistant's identity reads: the memories an earlier query named, re-read
// one by one with `read_active_memory(id)` (absent: missing or no longer active), which either stop at
// a vanished one or skip it. A reader's own failure stops either list.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "core/command_error.h"
#include "db/listed_rows.h"

namespace qm::assistant {

// The active memories behind an identity snapshot: "internal" /
// "Identity source disappeared inside its snapshot" for one missing or no longer active.
template <class Id, class Read>
auto identity_source_rows(std::span<const Id> ids, Read&& read_active_memory) {
  return db::rows_of_listed_ids(
      ids, read_active_memory, [] { return internal_error("Identity source disappeared inside its snapshot"); });
}

// The active memories of a maintenance pass; ids whose memory is missing or no longer active are skipped.
template <class Id, class Read>
auto memory_maintenance_rows(std::span<const Id> ids, Read&& read_active_memory) {
  std::vector<db::listed_row_t<Id, Read>> out;
  out.reserve(ids.size());
  for (const Id& id : ids) {
    auto row = read_active_memory(id);
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace qm::assistant
