// The connection's page cache widened for one bulk write. A transaction that rewrites whole tables (a
// full replay of the log, the rows step of a restore) touches every page of their indexes, and an index
// on random keys (the annotations' ids) is met at random places; with SQLite's default cache of 2 MiB
// its pages are spilled to the write-ahead log and read back over and over, so the cost per row grows
// with the table. While a WidePageCache lives the connection may keep up to 32 MiB of pages (SQLite takes
// them only as the transaction needs them: a library of 10,000 annotations replays in about 12 MiB). One
// of 100,000 annotations would take about 140 MiB, yet replays and restores no faster with 128 MiB than
// with 32 (the same time per event), while its process grows by 85 MB more. The scope then takes its
// earlier size back, and the pages over it are freed.
//
// Runs on the thread holding the connection. Scopes nest: each gives back the size it found.
#pragma once

#include <cstdint>

#include "core/sqlite.h"

namespace qm::db {

class WidePageCache {
 public:
  // The cache size while the scope lives, as "PRAGMA cache_size" takes it: KiB when negative.
  static constexpr std::int64_t kWideCacheSize = -32768;

  explicit WidePageCache(sql::Connection& conn);
  ~WidePageCache();
  WidePageCache(const WidePageCache&) = delete;
  WidePageCache& operator=(const WidePageCache&) = delete;

 private:
  sql::Connection& conn_;
  std::int64_t earlier_;
};

}  // namespace qm::db
