/*
 * Walks the legacy table row by row, hands each row's bytes to the blob store, and drops the table
 * only once the walk has ended without a throw.
 */
#include "blobs/inline_blob_move.h"

#include <optional>
#include <string>
#include <vector>

#include "blobs/blob_store.h"
#include "db/query.h"
#include "db/schema.h"

namespace qm::blobs {

void migrate_inline_blobs(sql::Connection& conn, const std::filesystem::path& data_dir) {
  migrate_inline_blobs_through(conn, data_dir, posix_file_system());
}

void migrate_inline_blobs_through(sql::Connection& conn, const std::filesystem::path& data_dir, FileSystem& fs) {
  if (!db::legacy_blob_table_exists(conn)) return;
  {
    // The inner block finishes the statement before the drop; SQLite refuses DROP TABLE while a
    // SELECT on the table is open.
    sql::Statement st = db::prepare_statement(conn, "SELECT key, data FROM blobs");
    // Stepped here rather than collected: only the current row's content is held.
    while (st.step()) {
      const db::Row row(st);
      const std::string key = row.text(0);
      const std::vector<std::uint8_t> data = row.bytes(1);
      (void)store_legacy_blob_bytes(conn, data_dir, key, std::nullopt, data, fs);
    }
  }
  db::drop_legacy_blob_table(conn);
}

}  // namespace qm::blobs
