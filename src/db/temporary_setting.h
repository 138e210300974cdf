// A connection setting (a PRAGMA with an integer value, such as cache_size or mmap_size) changed for the
// length of one scope and given back when the scope ends, however it ends. For settings that only change
// how fast a connection works, never what it stores. Runs on the thread holding the connection; scopes
// nest, each giving back the value it found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::db {

class TemporarySetting {
 public:
  // Reads the setting, then sets `value`; throws the mapped database error. A setting the connection does
  // not report (mmap_size of an in-memory database) is set and never given back.
  TemporarySetting(sql::Connection& conn, std::string_view pragma, std::int64_t value);
  // A setting that cannot be given back stays as it is: it changes no data.
  ~TemporarySetting();
  TemporarySetting(const TemporarySetting&) = delete;
  TemporarySetting& operator=(const TemporarySetting&) = delete;

 private:
  sql::Connection& conn_;
  std::string pragma_;
  std::optional<std::int64_t> before_;
};

// The page cache widened for one bulk write. A transaction that rewrites whole tables (a full replay of
// the log, the rows step of a restore, the event matching's plan rows) touches every page of their
// indexes, and an index on random keys (the annotations' ids) is met at random places; with SQLite's
// default cache of 2 MiB its pages are spilled to the file and read back over and over, so the cost per
// row grows with the table. While the scope lives the connection may keep up to 64 MiB of pages, which
// SQLite takes only as the transaction needs them: a full replay of 10,000 annotation events grows the
// resident set by about 13 MB, one of 100,000 by about 180 MB (about 85 MB with the default cache, at 1.5
// times the time per event). A cache of 128 MiB makes neither that replay, the restore of 50,000
// annotations nor the event matching of 1,000,000 events any faster, and grows the process by 20 to 45 MB
// more; one of 32 MiB makes the long replay about 5 % slower. When the scope ends the clean pages over the
// earlier size are freed, but the dirty ones stay until their transaction ends, and every further page the
// transaction reads spills one of them: so the scope is opened around the whole transaction wherever the
// code that owns the transaction can.
inline constexpr std::int64_t kWidePageCacheSize = -65536;  // as "PRAGMA cache_size" takes it: KiB when negative
TemporarySetting wide_page_cache(sql::Connection& conn);

}  // namespace qm::db
