/*
 * Copies blob registrations and sealed secrets into the live database, then compares the blob rows
 * that books depend on with the planned files. Registration and proof share one source of truth:
 * for a taken path, both read size and digest from the same planned source entry. The proof reads
 * what the live tables hold when it is called, so it has to follow the registrations. A failed
 * check throws out of the function, leaving earlier writes to the caller's transaction.
 */
#include "restore/5_apply/private_restore.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "blobs/blob_key.h"
#include "blobs/blob_store.h"
#include "core/command_error.h"
#include "db/query.h"
#include "secrets/secret_keys.h"
#include "settings/kv_store.h"

namespace qm::restore {

void restore_private_blobs(PlannedRestore& planned, sql::Connection& live, const TakenBlobPaths& taken,
                           const backup::Checkpoint& checkpoint) {
  sql::Statement rows = db::prepare_statement(
      planned.opened.source,
      "SELECT key,mime_type,byte_size,sha256,storage_uri,created_at,last_accessed_at FROM blob_objects "
      "WHERE deleted_at IS NULL ORDER BY key");
  // Runs after the row's registration, because an UPDATE finds nothing to change when the key has
  // no row yet. An absent last_accessed_at or mime_type in the backup is carried over as absent.
  sql::Statement metadata = db::prepare_statement(
      live, "UPDATE blob_objects SET created_at=?2,last_accessed_at=?3,mime_type=?4 WHERE key=?1");
  while (rows.step()) {
    backup::pass_checkpoint(checkpoint);
    const db::Row row(rows);
    const std::string storage_uri = row.text(4);
    // Selection goes by the backup row's location, not its key; a row outside the taken set leaves
    // the live table untouched.
    if (!taken.contains(storage_uri)) continue;
    const std::string key = row.text(0);
    const std::optional<std::string> mime_type = row.optional_text(1);
    const auto entry = planned.files.find(storage_uri);
    if (entry == planned.files.end() || !entry->second.source)
      throw CommandError::backup_incomplete("Selected blob bytes are missing");
    const backup::CapturedFile& file = *entry->second.source;
    std::optional<std::string_view> mime;
    // The view borrows from mime_type, which therefore has to stay alive until the registration
    // call returns.
    if (mime_type) mime = *mime_type;
    // No case twin is asked for here: the archive check refused the backup's members one letter case
    // apart, and the file inventory the target's ("case-colliding target managed paths").
    blobs::register_blob_object(live, key, mime, static_cast<std::int64_t>(file.byte_size), file.sha256,
                                blobs::percent_encode_blob_key(key));
    db::execute(metadata, {key, row.text(5), row.optional_text(6), mime_type});
  }
}

void restore_private_kv(sql::Connection& live, const PreparedCredentialRestore& prepared,
                        const backup::Checkpoint& checkpoint) {
  for (const auto& [name, credential] : prepared.credentials) {
    backup::pass_checkpoint(checkpoint);
    // An empty sealed value is what asks for the row's removal, so it is passed on and not
    // skipped.
    const settings::KvWrite write{std::string(secrets::kSecretKeyPrefix) + name, credential.sealed};
    settings::put_app_kv(live, std::span(&write, 1));
  }
  // Only once every secret row is in place: a publication seals what the store holds for its name.
  queue_prepared_credential_publications(live, prepared);
}

namespace {

struct LiveBlob {
  std::optional<std::string> storage_uri;
  std::optional<std::int64_t> byte_size;
  std::optional<std::string> sha256;
};

CommandError unavailable_book_file() {
  return CommandError::backup_incomplete("Restored book file was skipped or is unavailable");
}

}  // namespace

void check_restored_book_files(sql::Connection& live, const PlannedRestore& planned, const TakenBlobPaths& taken) {
  // UNION drops duplicates, so a cover key shared by several books is checked once, and all ready
  // covers without a key collapse into one null entry. A book with id b1 contributes bookfile:b1.
  sql::Statement keys_st = db::prepare_statement(
      live,
      "SELECT 'bookfile:'||id FROM books WHERE format!='virtual' UNION SELECT cover_blob_key FROM books WHERE "
      "cover_status='ready'");
  const std::vector<std::optional<std::string>> keys =
      db::query_rows(keys_st, {}, [](const db::Row& row) { return row.optional_text(0); });
  if (keys.empty()) return;

  sql::Statement blob_st =
      db::prepare_statement(live, "SELECT storage_uri,byte_size,sha256 FROM blob_objects WHERE key=?1 AND deleted_at IS NULL");
  for (const std::optional<std::string>& key : keys) {
    if (!key) throw CommandError::backup_incomplete("Restored book cover has no blob identity");
    const std::optional<LiveBlob> blob = db::query_row_optional(blob_st, {*key}, [](const db::Row& row) {
      // A size or digest of another storage class can match no file: it reads as missing.
      LiveBlob b{row.optional_text(0), std::nullopt, std::nullopt};
      if (row.type(1) == SQLITE_INTEGER) b.byte_size = row.integer(1);
      if (row.type(2) == SQLITE_TEXT) b.sha256 = row.text(2);
      return b;
    });
    if (!blob) throw CommandError::backup_incomplete("Restored book requires unavailable local bytes");
    if (!blob->storage_uri) throw CommandError::backup_incomplete("Restored book bytes are not local");
    const std::string& location = *blob->storage_uri;

    // Points into the planned maps, and stays null when no file is known for the location. A taken
    // path without a source is not looked up in the inventory, since the live file there is not
    // what the restore leaves.
    const backup::CapturedFile* expected = nullptr;
    if (taken.contains(location)) {
      const auto entry = planned.files.find(location);
      if (entry != planned.files.end() && entry->second.source) expected = &*entry->second.source;
    } else if (const auto file = planned.inventory.files.find(location); file != planned.inventory.files.end()) {
      expected = &file->second;
    }
    // The order matters: each pointer or optional is tested before it is read, and the sign before
    // the cast. Without the sign test, a stored size of -1 would become 18446744073709551615 in
    // the unsigned comparison. The location must also be the one derived from the key, so a row
    // pointing at another key's file fails even if size and digest match.
    const bool sound = expected && location == blobs::blob_storage_uri(blobs::percent_encode_blob_key(*key)) &&
                       blob->byte_size && *blob->byte_size >= 0 &&
                       static_cast<std::uint64_t>(*blob->byte_size) == expected->byte_size && blob->sha256 &&
                       *blob->sha256 == expected->sha256;
    if (!sound) throw unavailable_book_file();
  }
}

}  // namespace qm::restore
