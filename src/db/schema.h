// The database schema: the ordered, append-only list of the 53 numbered migrations and the runner that
// applies the ones a database has not seen yet, each in its own transaction, recording each in
// schema_migrations.
//
// The runner works on the connection its caller holds exclusively (the open at start-up, or a side
// database on the thread that owns it); it takes no lock of its own. The SQL functions qm_fts_segment
// and qm_progress_compare must be registered on the connection first: migrations 4 and 29 and their
// triggers call the former, the reading replay of migration 53 the latter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace qm::sql {
class Connection;
}

namespace qm::db {

// The newest migration this build knows.
inline constexpr int kLatestSchemaVersion = 53;
// The target that stands for "no limit": the largest signed 64-bit value.
inline constexpr std::int64_t kNoSchemaVersionLimit = 9223372036854775807;

// Work that belongs to the domains above the schema, reached through named hooks so that the schema does
// not depend on them. Every hook takes the connection (inside the migration's transaction for the three
// replays; outside any transaction for the two moves) and reports failure by throwing a
// CommandError, which ends the migration (rolled back) or the open unchanged.
//
// A hook may be left empty. Where it would have nothing to do (a new or empty database: no stored event
// of the replayed types, no legacy cover, an empty legacy blob table) the runner and the two move steps
// go on without it. Where there is work for a missing hook they fail with an "internal" CommandError
// that names the hook, rather than silently leaving the data behind.
struct MigrationSeams {
  using PostStep = std::function<void(sql::Connection&)>;
  using DataDirStep = std::function<void(sql::Connection&, const std::filesystem::path& data_dir)>;

  // `migrate_replay_identity_events`, post-step of migration 33: replays 'profile.updated',
  // 'entity.resolved' and 'entity.merged' from the whole log into the new identity tables.
  PostStep replay_identity_events;
  // `migrate_replay_context_bundle_events`, post-step of migration 35: replays
  // 'context.bundlePublished' into context_bundles and context_bundle_items.
  PostStep replay_context_bundle_events;
  // `migrate_replay_reading_events`, post-step of migration 53: re-applies the progress of
  // 'book.progressed' and 'book.sessionRecorded' to the progress columns of books.
  PostStep replay_reading_events;
  // `migrate_legacy_cover_urls`, run by the open between migrations 24 and 25 (run_legacy_cover_move).
  DataDirStep migrate_legacy_cover_urls;
  // `migrate_inline_blobs`, run by the open after the last migration (run_inline_blob_move). When set it
  // does the whole step: the blob files, "DROP TABLE blobs;", "VACUUM;" and the index rebuild.
  DataDirStep migrate_inline_blobs;
};

// Code run inside a migration's transaction after its SQL. Throws CommandError.
using MigrationPostStep = void (*)(sql::Connection& conn, const MigrationSeams& seams);

// One entry of the migration table. Entries are constant: a release appends, never changes one.
struct Migration {
  std::int64_t version;
  std::string_view name;
  std::string_view sql;  // one batch of statements; may be empty
  MigrationPostStep post_step = nullptr;
};

// The built-in table, versions 1 to kLatestSchemaVersion in ascending order.
std::span<const Migration> schema_migration_list();

// `run_schema_migrations`: creates schema_migrations when missing, reads the highest recorded version
// once, and applies, in table order, every migration above it and not above `target_version`:
// "BEGIN DEFERRED", the SQL batch, the post-step, the schema_migrations row, "COMMIT". A failure rolls
// that migration back whole and is thrown (statement errors mapped by map_db_error, a hook's error
// unchanged); the migrations committed before it stay. A database whose recorded maximum is above
// kLatestSchemaVersion (written by a newer release) gets no migration and keeps its schema; a warning
// is logged when the run could otherwise have reached the newest version.
void run_schema_migrations(sql::Connection& conn, std::int64_t target_version, const MigrationSeams& seams);

// The same runner over a given table (ascending versions). run_schema_migrations uses the built-in one;
// tests hand in tables of their own to exercise the failure paths.
void run_migration_list(sql::Connection& conn, std::span<const Migration> migrations,
                        std::int64_t target_version, const MigrationSeams& seams);

// "SELECT COALESCE(MAX(version), 0) FROM schema_migrations": the highest applied version, 0 when none.
// Throws the mapped database error (for example when the table does not exist).
std::int64_t current_schema_version(sql::Connection& conn);

// "SELECT EXISTS(SELECT 1 FROM pragma_table_info('books') WHERE name = 'cover_url')": whether books still
// has the legacy cover column (schema versions 2 to 24).
bool books_have_cover_url(sql::Connection& conn);
// Whether the legacy table blobs (created by schema version 1) still exists.
bool legacy_blob_table_exists(sql::Connection& conn);
// The end of the inline-blob move, once every row is a file: "DROP TABLE blobs;", "VACUUM;" and
// rebuild_annotations_fts.
void drop_legacy_blob_table(sql::Connection& conn);

// Step 9 of the open, between the two migration stages. Calls the cover hook when it is set. Without
// it: nothing to do when books has no cover_url column or no book is 'legacy' with a cover_url; an
// "internal" CommandError when there are covers to move.
void run_legacy_cover_move(sql::Connection& conn, const std::filesystem::path& data_dir,
                           const MigrationSeams& seams);

// Step 11 of the open, after the last migration. Calls the inline-blob hook when it is set. Without it:
// nothing to do when the table blobs does not exist; when it exists and is empty (every new database),
// "DROP TABLE blobs;", "VACUUM;" and rebuild_annotations_fts run as the move would run them; an
// "internal" CommandError when it holds rows to move.
void run_inline_blob_move(sql::Connection& conn, const std::filesystem::path& data_dir,
                          const MigrationSeams& seams);

}  // namespace qm::db