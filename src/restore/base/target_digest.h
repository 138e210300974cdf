// The target database digest: a fingerprint of the live database (every schema row, then every row of
// every table in key order) as 64 lower-case hexadecimal digits. Restore planning records it with the
// plan and every later step computes it again, refusing to go on when it differs, so any change to the
// library between two steps is seen: a changed cell, integer 1 become real 1.0, a new index or trigger,
// renumbered rowids. The same content stored in another physical order gives the same digest.
//
// Only reads. The caller holds the `Db` lock for the whole call and owns any transaction around it; one
// row is held at a time and values are hashed from SQLite's column buffers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "db/schema_queries.h"
#include "restore/base/value_digest.h"

namespace qm::restore {

// The 35-byte tag and its zero byte that open the stream.
inline constexpr std::string_view kTargetDatabaseDigestTag{"quiremark.backup.target-database.v1\0", 36};

// The digest of `conn`'s main schema and tables. The checkpoint runs before the first step, before every
// schema row, table and table row, before every 1 MiB slice of a text or blob, and before the result;
// its error ends the call unchanged. Throws "db/error" "target table has no stable key" for a table
// without rowid whose columns show no key, "db/error" "target table shadows all rowid aliases" for a
// rowid table with columns named rowid, _rowid_ and oid (any letter case), and the mapped SQLite error.
std::string digest_target_database(sql::Connection& conn, const backup::Checkpoint& checkpoint);

// The query that walks one table in a stable order, from its name, whether it is a table without rowid,
// and its "PRAGMA table_xinfo" columns: "SELECT * FROM <table> ORDER BY <key columns by key position>"
// without rowid, else "SELECT <alias>,* FROM <table> ORDER BY <alias>" with the first of rowid, _rowid_
// and oid that no column shadows. Throws the two "db/error"s of digest_target_database.
std::string target_row_query(std::string_view table, bool without_rowid, std::vector<db::TableKeyColumn> columns);

}  // namespace qm::restore
