// The baseline side of the benchmarks that compare a store read with SQLite itself: a prepared statement
// stepped to its end with every text column read, and nothing converted.
#pragma once

#include <sqlite3.h>

#include <cstddef>

#include "core/sqlite.h"

namespace qm::bench {

// Steps a prepared statement to its end, reading every column in its stored class.
inline std::size_t step_raw(qm::sql::Statement& st) {
  std::size_t bytes = 0;
  while (st.step()) {
    for (int c = 0, n = st.column_count(); c < n; ++c)
      if (st.column_type(c) == SQLITE_TEXT) bytes += st.column_text(c).size();
  }
  st.reset();
  return bytes;
}

}  // namespace qm::bench
