// Listed rows: the step that the stores' list operations take element by element, re-reading the rows
// that an earlier query named, where a row that vanished in between stops the list with the store's own
// error. It holds no SQL and no store's text: the readers (read_durable_job, read_plugin_update,
// read_active_memory) and the errors belong to the stores that own those tables (job_page_rows,
// plugin_update_rows, identity_source_rows), which pass them in.
//
// A reader is called as read(id) and returns std::optional<T> (absent: no such row, or no longer
// active) or throws its CommandError, which stops the list. The steps run on the caller's thread, under
// whatever lock the reader needs.
#pragma once

#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm::db {

// The row type a reader answers (its std::optional's value).
template <class Id, class Read>
using listed_row_t = typename std::invoke_result_t<Read&, const Id&>::value_type;

// Every listed row in order; the first missing one stops the list with `missing()`.
template <class Id, class Read, class Missing>
std::vector<listed_row_t<Id, Read>> rows_of_listed_ids(std::span<const Id> ids, Read& read, Missing&& missing) {
  std::vector<listed_row_t<Id, Read>> out;
  out.reserve(ids.size());
  for (const Id& id : ids) {
    auto row = read(id);
    if (!row) throw missing();
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace qm::db