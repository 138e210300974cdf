#include "sync/checkpoint_snapshot.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <fcntl.h>

#include <array>
#include <system_error>
#include <utility>

#include "blobs/blob_key.h"
#include "blobs/blob_settled_mark.h"
#include "blobs/blob_store.h"
#include "blobs/file_sha256.h"
#include "core/ascii.h"
#include "core/files.h"
#include "core/folder_flushes.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "core/transaction.h"
#include "db/data_dir.h"
#include "db/local_device.h"
#include "db/query.h"
#include "db/schema.h"
#include "db/schema_queries.h"
#include "events/hlc.h"
#include "events/projection_replay.h"
#include "events/projector.h"
#include "sync/checkpoint_errors.h"

namespace qm::sync {


std::string snapshot_blob_key(std::string_view device_id, const events::Hlc& stamp) {
  return fmt::format("snapshot:v{}:{}:{}-{}", db::kLatestSchemaVersion, device_id, stamp.wall_ms, stamp.counter);
}

std::uint64_t copy_table_to_snapshot(sql::Connection& snapshot, std::string_view target, std::string_view select) {
  sql::Statement rows = db::prepare_statement(snapshot, select);
  if (const int wanted = rows.bind_parameter_count(); wanted != 0)
    throw db::parameter_count_mismatch_error(0, wanted);
  std::string columns;
  for (int i = 0; i < rows.column_count(); ++i) {
    if (i > 0) columns += ", ";
    columns += db::quote_sql_identifier(rows.column_name(i));
  }
  const std::string table = "main." + db::quote_sql_identifier(target);
  snapshot.exec(fmt::format("CREATE TABLE {} ({})", table, columns));
  // One statement moves every row inside SQLite; the columns carry no type, so no value changes its
  // storage class on the way.
  sql::Statement insert =
      db::prepare_statement(snapshot, fmt::format("INSERT INTO {} ({}) {}", table, columns, select));
  return static_cast<std::uint64_t>(insert.run());
}

namespace {

constexpr std::string_view kLiveSchema = "live";
constexpr std::string_view kBlobManifestSelect =
    "SELECT key, kind, mime_type, byte_size, sha256, created_at FROM live.blob_objects\n"
    "WHERE deleted_at IS NULL AND sync_required = 1";

// A URI that opens the file at `path` read-only. Every byte outside the unreserved set is escaped, so
// no character of the folder's name can end the path or add a query parameter.
std::string read_only_file_uri(std::string_view path) {
  std::string uri = "file:";
  for (const unsigned char c : path) {
    if (is_ascii_alnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
      uri += static_cast<char>(c);
    else
      uri += fmt::format("%{:02X}", c);
  }
  return uri + "?mode=ro";
}

// Builds the snapshot file at `path` on a connection of its own; the connection is closed when this
// returns or throws. The live tables are read through a read-only attachment of the live database on
// that connection, so each table moves in one INSERT … SELECT instead of a bind per value; the live
// connection itself is left as it is. What the attachment reads is what the live connection has
// committed, which is everything while the caller holds the `Db` lock outside a transaction.
void build_snapshot_file(sql::Connection& live, const std::filesystem::path& path,
                         const std::array<std::pair<std::string_view, std::string>, 9>& meta) {
  const char* live_file = sqlite3_db_filename(live.handle(), "main");
  // URI names are on for the attachment; an absolute path never reads as one.
  sql::Connection snapshot = sql::Connection::open(
      std::filesystem::absolute(path).string(),
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  // A scratch file until the rename: no journal, no synchronous writes.
  snapshot.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;");
  sql::Statement attach = db::prepare_statement(snapshot, fmt::format("ATTACH ?1 AS {}", kLiveSchema));
  db::execute(attach, {read_only_file_uri(live_file ? live_file : "")});
  snapshot.exec("BEGIN");
  for (std::string_view table : events::kProjectionTables)
    copy_table_to_snapshot(snapshot, table, fmt::format("SELECT * FROM {}.{}", kLiveSchema, db::quote_sql_identifier(table)));
  copy_table_to_snapshot(snapshot, "blob_manifest", kBlobManifestSelect);
  snapshot.exec("CREATE TABLE checkpoint_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  sql::Statement insert = db::prepare_statement(snapshot, "INSERT INTO checkpoint_meta (key, value) VALUES (?1, ?2)");
  for (const auto& [key, value] : meta) db::execute(insert, {key, value});
  snapshot.exec("COMMIT");
  snapshot.exec(fmt::format("DETACH {}", kLiveSchema));
  // Tables filled once, in order, into a new file leave no free page behind, and VACUUM would only
  // rewrite every page as it stands (as long again as the copy itself). It runs when there is
  // something to compact.
  sql::Statement free_pages = db::prepare_statement(snapshot, "PRAGMA freelist_count");
  if (db::query_row(free_pages, {}, [](const db::Row& r) { return r.integer(0); }) > 0) snapshot.exec("VACUUM");
}

void remove_quietly(FileSystem& fs, const std::filesystem::path& path) { (void)fs.unlink(AT_FDCWD, path.c_str()); }

// Flushes the finished snapshot (SQLite wrote it without syncing) and hashes it, both through one
// descriptor. An open that fails reads as the hash's own.
blobs::FileSha256 flush_and_hash(FileSystem& fs, const std::filesystem::path& path) {
  UniqueFd f;
  if (const std::error_code ec = fs.open(AT_FDCWD, path.c_str(), O_RDONLY, 0, f))
    throw internal_error(fmt::format("Failed to open {}: {}", path.string(), io_error_text(ec)));
  if (const std::error_code ec = fs.fsync(f.get())) throw map_io_error(ec);
  return blobs::hash_file_sha256(f.get(), fs);
}

}  // namespace

ProjectionCheckpoint write_checkpoint_snapshot(sql::Connection& conn, const std::filesystem::path& data_dir,
                                                       std::string_view origin, std::optional<std::int64_t> remote_seq,
                                                       FileSystem& fs) {
  // The snapshot's own connection sees only what the live one has committed.
  if (conn.in_transaction())
    throw internal_error("write_checkpoint_snapshot: the live connection is inside a transaction");
  const std::string device_id = db::ensure_local_device(conn);
  const std::int64_t event_count = events::query_event_count_for_checkpoint(conn);
  if (event_count == 0) throw checkpoint_precondition_error("the log is empty; nothing to checkpoint");
  const events::Hlc stamp = [&] {
    try {
      return events::query_newest_event_hlc(conn);
    } catch (const CommandError& e) {
      // The log emptied between the count and the read, or holds only rows no replay reads: the same
      // refusal as an empty count.
      if (e == db::no_row_returned_error()) throw checkpoint_precondition_error("the log is empty; nothing to checkpoint");
      throw;
    }
  }();
  const std::int64_t now_ms = unix_millis_now();
  const std::string created_at = events::format_epoch_ms_utc(now_ms < 0 ? 0 : now_ms);

  const std::string key = snapshot_blob_key(device_id, stamp);
  // The device id is the stored one, which a restored database may have brought in any case.
  blobs::admit_blob_key(conn, key);
  blobs::keep_blobs_unsettled(data_dir, fs);
  create_private_directories(blobs::blob_dir(data_dir), fs);
  const std::string file_name = blobs::percent_encode_blob_key(key);
  const std::filesystem::path staging = blobs::blob_staging_path(data_dir, file_name);
  remove_quietly(fs, staging);

  const std::array<std::pair<std::string_view, std::string>, 9> meta = {{
      {"format", std::to_string(kSnapshotFormat)},
      {"schema_version", std::to_string(db::kLatestSchemaVersion)},
      {"hlc_wall_ms", std::to_string(stamp.wall_ms)},
      {"hlc_counter", std::to_string(stamp.counter)},
      {"hlc_device", stamp.device_id},
      {"remote_seq", remote_seq ? std::to_string(*remote_seq) : std::string()},
      {"event_count", std::to_string(event_count)},
      {"device_id", device_id},
      {"created_at", created_at},
  }};
  blobs::FileSha256 digest{};
  blobs::BlobPut put;
  try {
    build_snapshot_file(conn, staging, meta);
    const blobs::FileSha256 hashed = flush_and_hash(fs, staging);
    // The blob folder is flushed with the rename, so that the new name survives a crash before the rows
    // describe it; a failed flush leaves the renamed file for a later checkpoint of the key to replace.
    // A snapshot over the key's row of another one is recorded first, as every put over a row is.
    put = blobs::blob_put_over(conn, data_dir, key,
                               {hashed.sha256, static_cast<std::int64_t>(hashed.bytes_read),
                                std::string(kSnapshotMimeType)});
    blobs::move_blob_file(data_dir, staging, key, put, fs);
    digest = hashed;
  } catch (...) {
    remove_quietly(fs, staging);
    throw;
  }

  return sql::in_deferred_transaction(conn, [&] {
    blobs::register_put_blob(conn, data_dir, key, kSnapshotMimeType, static_cast<std::int64_t>(digest.bytes_read),
                             digest.sha256, file_name, put, fs);
    sql::Statement st = db::prepare_statement(
        conn,
        "INSERT INTO projection_checkpoints (blob_key, schema_version, hlc_wall_ms, hlc_counter, hlc_device,\n"
        "  remote_seq, event_count, byte_size, origin, published, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10)\n"
        "ON CONFLICT(blob_key) DO UPDATE SET remote_seq = excluded.remote_seq,\n"
        "  event_count = excluded.event_count, byte_size = excluded.byte_size, origin = excluded.origin,\n"
        "  created_at = excluded.created_at");
    db::execute(st, {key, db::kLatestSchemaVersion, stamp.wall_ms, stamp.counter, stamp.device_id, remote_seq,
                          event_count, static_cast<std::int64_t>(digest.bytes_read), origin, created_at});
    return query_projection_checkpoint_by_blob(conn, key);
  });
}

}  // namespace qm::sync
