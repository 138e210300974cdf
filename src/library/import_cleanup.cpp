/*
 * Tracks each unfinished import by a claim row of book id and owner, so that its leftovers can be
 * removed after a failure or an interruption. begin_book_import records the claim once the id is
 * found unused in the database and on disk. finish_book_import ends it, clearing the files first
 * if no book came of the import. recover_interrupted_imports pages through the claims left over
 * and runs that same finish for each.
 */
#include "library/import_cleanup.h"

#include <system_error>

#include "blobs/blob_key.h"
#include "core/command_error.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/query.h"
#include "events/projection_state.h"
#include "library/library_cleanup.h"
#include "library/library_queries.h"

namespace qm::library {

namespace {

// Looks for a row in any state: the query tests neither soft deletion nor whether the file is
// there.
bool blob_row_exists(sql::Connection& conn, std::string_view key) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, "SELECT 1 FROM blob_objects WHERE key = ?1");
  return db::query_row_optional(*st, {key}, [](const db::Row&) { return true; }).has_value();
}

// A path that is already gone counts as removed, so a cleanup that stopped halfway can be
// repeated. Other errors are thrown.
void remove_import_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw map_io_error(ec);
}

}  // namespace

std::vector<std::filesystem::path> collect_blob_paths(const std::filesystem::path& data_dir,
                                                      std::span<const std::string> keys) {
  std::vector<std::filesystem::path> paths;
  // Each key gives its final path and then its staging path, so the two keys of a book give four.
  paths.reserve(keys.size() * 2);
  for (const std::string& key : keys) {
    const std::string name = blobs::percent_encode_blob_key(key);
    paths.push_back(blobs::blob_file_path(data_dir, name));
    paths.push_back(blobs::blob_staging_path(data_dir, name));
  }
  return paths;
}

std::vector<std::filesystem::path> import_blob_paths(const std::filesystem::path& data_dir, std::string_view book_id) {
  const std::array<std::string, 2> keys = book_blob_keys(book_id);
  return collect_blob_paths(data_dir, keys);
}

void begin_book_import(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view book_id,
                       std::string_view owner) {
  // This tests only the form of the id; the lookups below establish that it is unused.
  if (!parse_uuid(book_id)) throw CommandError::library_invalid_query("Import ID must be a fresh UUID");
  if (library::query_import_id_in_use(conn, book_id))
    throw CommandError::library_book_reappeared("Import ID already owns data");
  for (const std::filesystem::path& path : import_blob_paths(data_dir, book_id)) {
    std::error_code ec;
    // The link itself is examined, not its target, so even a dangling link counts as a file in the
    // way. A missing path may show as an error code or as a not_found status, and both are
    // accepted.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) throw map_io_error(ec);
    if (status.type() != std::filesystem::file_type::not_found)
      throw CommandError::library_book_reappeared("Import ID already has files");
  }
  // The claim comes after the checks because finishing it deletes files: a claim on an id already
  // in use could cost another book its data.
  sql::CachedStatement st =
      db::prepare_cached_statement(conn, "INSERT INTO book_import_cleanup(book_id,owner) VALUES (?1,?2)");
  db::execute(*st, {book_id, owner});
}

void finish_book_import(sql::Connection& conn, const std::filesystem::path& data_dir, std::string_view book_id,
                        std::string_view owner) {
  // A second call after a successful finish ends here, as does a call in another owner's name.
  if (!library::query_import_cleanup_owned(conn, book_id, owner)) return;
  // Stale projections may lack the row of a book whose import succeeded, and its files would then
  // be taken for leftovers.
  if (events::projections_stale(conn))
    throw CommandError::library_cleanup_stale("Import cleanup requires current projections");
  // If the book exists, the import succeeded: its files stay and only the claim goes.
  if (!library::query_book_exists_for_import_cleanup(conn, book_id)) {
    const std::string id(book_id);
    release_book_files(conn, data_dir, std::span(&id, 1));
    // A file a row named goes with that row's release, once the release's commit is on disk; a removal
    // now could outlive a power cut that brings the row back. The staging names, and a file no row
    // names (the claim found none there when it began), are the import's own and go now.
    for (const std::string& key : book_blob_keys(book_id)) {
      const std::string name = blobs::percent_encode_blob_key(key);
      remove_import_path(blobs::blob_staging_path(data_dir, name));
      // If, say, only the first of the two keys has a row after the release, both staging files
      // and the second key's final file go now, while the first key's final file stays.
      if (!blob_row_exists(conn, key)) remove_import_path(blobs::blob_file_path(data_dir, name));
    }
  }
  // The claim goes last, so an error thrown above leaves it in place for a later recovery.
  db::execute_cached(conn, "DELETE FROM book_import_cleanup WHERE book_id=?1 AND owner=?2", {book_id, owner});
}

std::vector<library::ImportCleanupRow> read_interrupted_import_page(sql::Connection& conn, std::string_view owner,
                                                                    std::string_view after) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, library::kImportCleanupPageSql);
  return db::query_rows(*st, {owner, after}, library::map_import_cleanup_row);
}

void recover_interrupted_imports(db::Db& db, const std::filesystem::path& data_dir,
                                 std::string_view current_owner) {
  std::string cursor;
  for (;;) {
    // The connection is taken for one page and then again for each row, so other work can run in
    // between. A claim may vanish meanwhile; finish_book_import looks it up again and then does
    // nothing.
    const std::vector<library::ImportCleanupRow> page =
        db.with([&](sql::Connection& conn) { return read_interrupted_import_page(conn, current_owner, cursor); });
    if (page.empty()) return;
    for (const library::ImportCleanupRow& row : page) {
      // The cursor moves on before the attempt, so a claim that fails and keeps its row does not
      // hold the loop on the same page.
      cursor = row.book_id;
      // The claim is finished in its recorded owner's name, so that finish_book_import matches it. A
      // poisoned lock throws from `with` itself and ends the recovery; a failed row is only logged.
      db.with([&](sql::Connection& conn) {
        try {
          finish_book_import(conn, data_dir, row.book_id, row.owner);
        } catch (const CommandError& e) {
          log::warn(kImportCleanupTarget, "Interrupted import cleanup remains pending: {}", e.display());
        }
      });
    }
  }
}

}  // namespace qm::library
