// What the restore benchmarks share around the library they restore: the owner and id of the backup task
// their opened backup is parked under, and the collection rows a bench library is filled with (random
// names, so that no two rows compress or compare alike).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::bench {

inline constexpr std::string_view kRestoreBenchOwner = "main";
inline constexpr std::string_view kRestoreBenchTask = "0f8fad5b-d9cb-469f-a165-70867728950e";

// `rows` collections "c000000001" onwards, in the caller's transaction or in autocommit.
inline void insert_bench_collections(qm::sql::Connection& conn, std::uint64_t rows) {
  conn.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(rows) +
            ") INSERT INTO collections(id,name,created_at) SELECT printf('c%09d', i), hex(randomblob(24)), "
            "'2024-01-01T00:00:00.000Z' FROM s");
}

}  // namespace qm::bench
