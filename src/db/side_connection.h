// The hardened read-only side connection: how the engine opens an SQLite file that came from outside (a
// downloaded checkpoint snapshot, a backup's staged database) so that nothing stored in the file runs as
// code and nothing can be written through the connection. Read-only open without following a URI,
// defensive mode on, the schema not trusted, triggers and views off, bounded run-time limits, no
// attached databases, capped memory, cell checks on, and one read transaction left open so every later
// query sees one state of the file.
//
// The connection belongs to the one caller that opened it (a store call on the thread holding the `Db`
// lock, or a backup task); it is never shared and closes with its value. Failures are thrown as the
// CommandError of map_db_error.
#pragma once

#include <filesystem>
#include <functional>

#include "core/sqlite.h"

namespace qm::db {

// Opens `path` (a plain file name, never a URI, never created) read-only and without SQLite's mutex
// (flags 0x8001), in this order: defensive mode on (1010), trusted schema off (1017), triggers off
// (1003), views off (1015), the first failing setting ending the open; the run-time limits string/blob
// length 64 MiB, SQL length 262,144, columns 128, expression depth 64, compound terms 16, program
// instructions 1,000,000, attached databases 0, worker threads 0 (their results not examined); a busy
// file waited on for up to 5,000 ms; then the batch "PRAGMA query_only=ON; PRAGMA mmap_size=0; PRAGMA
// cell_size_check=ON; PRAGMA cache_size=-8192; PRAGMA temp_store=MEMORY; BEGIN;", whose transaction
// stays open. `install_progress`, when given, runs on the connection after the limits and before the
// batch, so a caller that bounds its work has its progress callback watching every statement the open
// itself runs; otherwise a caller installs one afterwards.
sql::Connection open_hardened_side_connection(const std::filesystem::path& path,
                                              const std::function<void(sql::Connection&)>& install_progress = {});

}  // namespace qm::db