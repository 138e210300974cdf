#include "sync/snapshot_rows.h"

#include <sqlite3.h>

namespace qm::sync {

void bind_current_row(sql::Statement& insert, const sql::Statement& row, int n) {
  sqlite3_stmt* src = row.handle();
  sqlite3_stmt* dst = insert.handle();
  for (int i = 0; i < n; ++i) {
    int rc = SQLITE_OK;
    switch (sqlite3_column_type(src, i)) {
      case SQLITE_INTEGER:
        rc = sqlite3_bind_int64(dst, i + 1, sqlite3_column_int64(src, i));
        break;
      case SQLITE_FLOAT:
        rc = sqlite3_bind_double(dst, i + 1, sqlite3_column_double(src, i));
        break;
      case SQLITE_TEXT: {
        // The pointer first, then its length, as SQLite asks; a null pointer for a text value is OOM.
        const unsigned char* text = sqlite3_column_text(src, i);
        rc = text ? sqlite3_bind_text(dst, i + 1, reinterpret_cast<const char*>(text), sqlite3_column_bytes(src, i),
                                      SQLITE_STATIC)
                  : SQLITE_NOMEM;
        break;
      }
      case SQLITE_BLOB: {
        const void* bytes = sqlite3_column_blob(src, i);
        const int size = sqlite3_column_bytes(src, i);
        // An empty blob reads back as a null pointer and must still be bound as a blob.
        rc = size == 0 ? sqlite3_bind_zeroblob(dst, i + 1, 0) : sqlite3_bind_blob(dst, i + 1, bytes, size, SQLITE_STATIC);
        break;
      }
      default:
        rc = sqlite3_bind_null(dst, i + 1);
    }
    if (rc != SQLITE_OK) insert.connection().fail(rc);
  }
}

}  // namespace qm::sync
