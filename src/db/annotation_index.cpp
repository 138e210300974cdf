#include "db/annotation_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/command_error.h"
#include "db/query.h"

namespace qm::db {

namespace {

// The connections with an open (outermost) scope. A connection is used by one thread at a time, but
// scopes on different connections may open and close on different threads.
std::mutex open_scopes_mutex;
std::vector<sqlite3*> open_scopes;

bool claim_scope(sqlite3* db) {
  const std::lock_guard lock(open_scopes_mutex);
  if (std::find(open_scopes.begin(), open_scopes.end(), db) != open_scopes.end()) return false;
  open_scopes.push_back(db);
  return true;
}

void drop_scope(sqlite3* db) noexcept {
  const std::lock_guard lock(open_scopes_mutex);
  std::erase(open_scopes, db);
}

// Leaves out an insert into the index that a trigger makes (SQLITE_IGNORE drops that action from the
// statement being compiled, and only it); our own fill is no trigger's.
int defer_index_inserts(void*, int action, const char* table, const char*, const char* database,
                        const char* trigger) {
  const bool deferred = action == SQLITE_INSERT && trigger != nullptr && table != nullptr &&
                        std::strcmp(table, "annotations_fts") == 0 && database != nullptr &&
                        std::strcmp(database, "main") == 0;
  return deferred ? SQLITE_IGNORE : SQLITE_OK;
}

int allow_everything(void*, int, const char*, const char*, const char*, const char*) { return SQLITE_OK; }

}  // namespace

DeferredAnnotationIndex::DeferredAnnotationIndex(sql::Connection& conn) {
  // Outside a transaction the emptying would stand on its own, and the index stay empty after a failure.
  if (!conn.in_transaction()) throw internal_error("the annotation index is deferred outside a transaction");
  if (!claim_scope(conn.handle())) return;
  try {
    // A DELETE on the index would take its rows out one by one, reading each text back to mark its terms
    // deleted. With the index's own copy of the rows emptied first, FTS5's rebuild drops the whole index
    // and indexes nothing: the same empty index (its totals stored as zero, as the last deletion stores
    // them), for a few page writes. An index without rows is left as it is, as the DELETE would leave it.
    sql::Statement any = prepare_statement(conn, "SELECT 1 FROM annotations_fts_content LIMIT 1");
    if (any.step()) {
      any.reset();
      sql::Statement clear = prepare_statement(conn, "DELETE FROM annotations_fts_content");
      execute(clear, {});
      sql::Statement rebuild =
          prepare_statement(conn, "INSERT INTO annotations_fts (annotations_fts) VALUES ('rebuild')");
      execute(rebuild, {});
    }
  } catch (...) {
    drop_scope(conn.handle());
    throw;
  }
  // Installing an authorizer marks every prepared statement of the connection to be compiled again at
  // its next run, so the cached ones take the deferral too.
  sqlite3_set_authorizer(conn.handle(), &defer_index_inserts, nullptr);
  conn_ = &conn;
}

DeferredAnnotationIndex::~DeferredAnnotationIndex() { release(); }

void DeferredAnnotationIndex::release() noexcept {
  if (conn_ == nullptr) return;
  // Removing an authorizer leaves the statements compiled under it as they are: a permissive one put in
  // first marks them all to be compiled again, with the triggers' inserts.
  sqlite3_set_authorizer(conn_->handle(), &allow_everything, nullptr);
  sqlite3_set_authorizer(conn_->handle(), nullptr, nullptr);
  drop_scope(conn_->handle());
  conn_ = nullptr;
}

void DeferredAnnotationIndex::finish() {
  if (conn_ == nullptr) return;
  sql::Connection& conn = *conn_;
  release();
  sql::Statement fill = prepare_statement(conn, kFillAnnotationIndexSql);
  execute(fill, {});
}

}  // namespace qm::db
