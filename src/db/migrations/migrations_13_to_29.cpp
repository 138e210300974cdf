// Migrations 13 to 29: blob and event data fixes, the bookkeeping account, synced preferences, book
// aliases, chapter digests, the cover projection and the drop of the legacy cover cache, account
// verification with projection checkpoints, pending reading sessions, and the rowid-keyed annotation
// index.
//
// Layout of the SQL as in migrations_01_to_12.cpp; the text ends up in sqlite_schema and must never
// change.

#include <array>

#include "db/migrations/migration_parts.h"

namespace qm::db::migrations {
namespace {

// Book text is derived from the book file and never synced. The key prefix is compared byte for byte,
// as the blob store compares it when it assigns a kind (a LIKE pattern would also catch "BookText:").
constexpr std::string_view kBooktextBlobsAreDerivable = R"sql(UPDATE blob_objects SET kind = 'book_text', sync_required = 0 WHERE substr(key, 1, 9) = 'booktext:';
         DELETE FROM blob_sync_state WHERE substr(blob_key, 1, 9) = 'booktext:';)sql";

// The column has no default on purpose of the later test: migration 26 adopts an account only
// while this value IS NULL. An existing profile row reads NULL after this statement and so stays
// eligible; a default value here would switch that adoption off.
constexpr std::string_view kSyncBookkeepingAccount =
    R"sql(ALTER TABLE sync_profile ADD COLUMN bookkeeping_account_id TEXT;)sql";

// This has the same three columns as app_kv from migration 1 but is a table of its own, so one key
// can hold a different value in each, and a write to one does not change the other.
constexpr std::string_view kSyncedPreferences = R"sql(CREATE TABLE IF NOT EXISTS synced_preferences (
            key        TEXT PRIMARY KEY,
            value_json TEXT NOT NULL,
            updated_at TEXT NOT NULL
         );)sql";

// The primary key gives each merged_id one target, while many merged ids may share a keep_id; the
// index serves that reverse lookup. One lookup follows one step: with a to b and b to c stored, a
// yields b, not c.
constexpr std::string_view kBookAliases = R"sql(CREATE TABLE book_aliases (
            merged_id TEXT PRIMARY KEY,
            keep_id   TEXT NOT NULL
         );
         CREATE INDEX ix_book_aliases_keep ON book_aliases (keep_id);)sql";

// One digest exists per book and chapter index, so writing a chapter again needs an upsert or a
// delete first. characters_json defaults to an empty JSON list, which spares readers a NULL case.
// Migrations 18, 21 and 44 append further columns in that order, after updated_at.
constexpr std::string_view kChapterDigests = R"sql(CREATE TABLE chapter_digests (
            book_id         TEXT NOT NULL,
            chapter_index   INTEGER NOT NULL,
            chapter_href    TEXT,
            summary         TEXT NOT NULL,
            characters_json TEXT NOT NULL DEFAULT '[]',
            digest_version  INTEGER NOT NULL DEFAULT 1,
            updated_at      TEXT NOT NULL,
            PRIMARY KEY (book_id, chapter_index)
         );)sql";

// Digests stored earlier get the empty list through the default, as NOT NULL requires. Their
// digest_version is not changed, so the list alone cannot tell a digest without relations from one
// written before the column existed.
constexpr std::string_view kChapterDigestRelations =
    R"sql(ALTER TABLE chapter_digests ADD COLUMN relations_json TEXT NOT NULL DEFAULT '[]';)sql";

// The partial index ix_blob_sync_state_push covers only 'pending' and 'failed', so a rejected row
// is outside it. Setting 'pending' brings the row back into that index, and the fresh updated_at
// sorts it behind rows that have waited longer. Rows rejected after this batch are not affected.
constexpr std::string_view kRequeueRejectedBlobs = R"sql(UPDATE blob_sync_state SET push_state = 'pending', last_error = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')
            WHERE push_state = 'rejected';)sql";

// Existing books read NULL, meaning that no value has been stored yet. No CHECK limits the text.
// Once migration 25 has dropped the two cover cache columns, this one directly follows
// collection_id.
constexpr std::string_view kBookNarrativity = R"sql(ALTER TABLE books ADD COLUMN narrativity TEXT;)sql";

// Digests written before this batch read NULL instead of being given a flavor that nobody
// determined, so readers need a case for it.
constexpr std::string_view kChapterDigestFlavor = R"sql(ALTER TABLE chapter_digests ADD COLUMN flavor TEXT;)sql";

// SQLite cannot turn a unique index into a plain one, so it is dropped and another is created. If
// the old index stayed, it would still reject duplicates. From here on two messages of one
// conversation may both have seq 5; ordering by seq alone leaves their order undefined, so a
// reader that needs a stable order must add a second key such as id.
constexpr std::string_view kAiMessagesSeqNotUnique = R"sql(DROP INDEX IF EXISTS ix_ai_messages_conversation_seq;
         CREATE INDEX IF NOT EXISTS ix_ai_messages_conversation ON ai_messages (conversation_id, seq);)sql";

// An existing profile row starts with 0. The flag sits in the single row of sync_profile, so it
// speaks for the projections as a whole and cannot say which one is stale.
constexpr std::string_view kSyncProfileProjectionsStale =
    R"sql(ALTER TABLE sync_profile ADD COLUMN projections_stale INTEGER NOT NULL DEFAULT 0;)sql";

// The end of the first stage at open: the legacy cover move runs next, while cover_url still exists.
constexpr std::string_view kBookCoverProjection = R"sql(ALTER TABLE books ADD COLUMN cover_status TEXT NOT NULL DEFAULT 'unchecked';
         ALTER TABLE books ADD COLUMN cover_blob_key TEXT;
         UPDATE books SET cover_status = CASE
               WHEN cover_url IS NOT NULL AND cover_url <> '' THEN 'legacy'
               WHEN cover_checked = 1 THEN 'none'
               ELSE 'unchecked'
            END;)sql";

// This must stay a batch of its own after 24. By then cover_status has been derived from both
// columns, and the cover move has had its turn to read cover_url; dropping them sooner would lose
// the stored values. SQLite refuses to drop a column that an index, trigger or view uses, and none
// of those created up to here names either column.
constexpr std::string_view kBooksDropCoverCache = R"sql(ALTER TABLE books DROP COLUMN cover_url;
         ALTER TABLE books DROP COLUMN cover_checked;)sql";

// The one-time account adoption of profiles older than adoption itself: only while row 1 has sync on,
// a remote account and no bookkeeping account, tested anew by every statement, so the last statement
// (which records the bookkeeping account) ends it. It runs before log_complete and
// backfill_frontier_seq are added, which fixes their order in sync_profile.
constexpr std::string_view kSyncVerificationCheckpointsPendingTime = R"sql(CREATE INDEX ix_event_sync_state_unverified ON event_sync_state (updated_at) WHERE push_state = 'unverified';
         CREATE INDEX ix_blob_sync_state_unverified ON blob_sync_state (updated_at) WHERE push_state = 'unverified';
         INSERT INTO event_sync_state (event_id, updated_at)
            SELECT e.id, strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM domain_events e
            WHERE EXISTS (SELECT 1 FROM sync_profile WHERE id = 1 AND sync_enabled = 1 AND remote_account_id IS NOT NULL AND bookkeeping_account_id IS NULL)
              AND NOT EXISTS (SELECT 1 FROM event_sync_state s WHERE s.event_id = e.id);
         UPDATE event_sync_state SET push_state = 'unverified', remote_id = NULL, pushed_at = NULL, last_error = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')
            WHERE EXISTS (SELECT 1 FROM sync_profile WHERE id = 1 AND sync_enabled = 1 AND remote_account_id IS NOT NULL AND bookkeeping_account_id IS NULL);
         INSERT INTO blob_sync_state (blob_key, updated_at)
            SELECT b.key, strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM blob_objects b
            WHERE EXISTS (SELECT 1 FROM sync_profile WHERE id = 1 AND sync_enabled = 1 AND remote_account_id IS NOT NULL AND bookkeeping_account_id IS NULL)
              AND b.sync_required = 1 AND b.deleted_at IS NULL
              AND NOT EXISTS (SELECT 1 FROM blob_sync_state s WHERE s.blob_key = b.key);
         UPDATE blob_sync_state SET push_state = 'unverified', remote_uri = NULL, pushed_at = NULL, last_error = NULL, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')
            WHERE EXISTS (SELECT 1 FROM sync_profile WHERE id = 1 AND sync_enabled = 1 AND remote_account_id IS NOT NULL AND bookkeeping_account_id IS NULL);
         UPDATE sync_profile SET bookkeeping_account_id = remote_account_id
            WHERE id = 1 AND sync_enabled = 1 AND remote_account_id IS NOT NULL AND bookkeeping_account_id IS NULL;
         ALTER TABLE sync_profile ADD COLUMN log_complete INTEGER NOT NULL DEFAULT 1;
         ALTER TABLE sync_profile ADD COLUMN backfill_frontier_seq INTEGER;
         CREATE TABLE reading_time_pending (
            book_id    TEXT NOT NULL,
            local_day  TEXT NOT NULL,
            local_hour INTEGER NOT NULL,
            ms         INTEGER NOT NULL,
            started_at INTEGER NOT NULL,
            last_at    INTEGER NOT NULL,
            PRIMARY KEY (book_id, local_day, local_hour)
         );
         CREATE TABLE projection_checkpoints (
            id             INTEGER PRIMARY KEY AUTOINCREMENT,
            blob_key       TEXT NOT NULL UNIQUE,
            schema_version INTEGER NOT NULL,
            hlc_wall_ms    INTEGER NOT NULL,
            hlc_counter    INTEGER NOT NULL,
            hlc_device     TEXT NOT NULL,
            remote_seq     INTEGER,
            event_count    INTEGER NOT NULL,
            byte_size      INTEGER NOT NULL,
            origin         TEXT NOT NULL,
            published      INTEGER NOT NULL DEFAULT 0,
            created_at     TEXT NOT NULL
         );)sql";

// The new table has the key and time columns of reading_time_pending from migration 26, so every
// waiting row fits, and copying before the drop keeps reading time that has not been recorded yet.
// Copied rows have NULL in progress_json. The default of 0 lets a row be inserted without ms, but
// started_at and last_at must still be given. The two columns added at the end start as NULL in
// existing rows.
constexpr std::string_view kReadingSessions = R"sql(CREATE TABLE reading_sessions_pending (
            book_id       TEXT NOT NULL,
            local_day     TEXT NOT NULL,
            local_hour    INTEGER NOT NULL,
            ms            INTEGER NOT NULL DEFAULT 0,
            started_at    INTEGER NOT NULL,
            last_at       INTEGER NOT NULL,
            progress_json TEXT,
            PRIMARY KEY (book_id, local_day, local_hour)
         );
         INSERT OR IGNORE INTO reading_sessions_pending (book_id, local_day, local_hour, ms, started_at, last_at)
            SELECT book_id, local_day, local_hour, ms, started_at, last_at
            FROM reading_time_pending;
         DROP TABLE IF EXISTS reading_time_pending;
         ALTER TABLE books ADD COLUMN progress_observed_at INTEGER;
         ALTER TABLE local_device ADD COLUMN reading_time_genesis_at TEXT;)sql";

// Sessions already waiting, including those copied by migration 27, read NULL here, so a reader
// cannot assume a position time even where progress_json is set.
constexpr std::string_view kReadingSessionPositionAt =
    R"sql(ALTER TABLE reading_sessions_pending ADD COLUMN position_at INTEGER;)sql";

// Each index row now carries its annotation's rowid, so an update or delete finds it without a scan.
constexpr std::string_view kAnnotationsFtsByRowid = R"sql(DROP TRIGGER IF EXISTS trg_annotations_fts_insert;
         DROP TRIGGER IF EXISTS trg_annotations_fts_update;
         DROP TRIGGER IF EXISTS trg_annotations_fts_delete;
         CREATE TRIGGER trg_annotations_fts_insert AFTER INSERT ON annotations
         BEGIN
            INSERT INTO annotations_fts (rowid, id, book_id, type, text, content)
            VALUES (new.rowid, new.id, new.book_id, new.type, qm_fts_segment(new.text), qm_fts_segment(COALESCE(new.content, '')));
         END;
         CREATE TRIGGER trg_annotations_fts_update AFTER UPDATE ON annotations
         BEGIN
            DELETE FROM annotations_fts WHERE rowid = old.rowid;
            INSERT INTO annotations_fts (rowid, id, book_id, type, text, content)
            VALUES (new.rowid, new.id, new.book_id, new.type, qm_fts_segment(new.text), qm_fts_segment(COALESCE(new.content, '')));
         END;
         CREATE TRIGGER trg_annotations_fts_delete AFTER DELETE ON annotations
         BEGIN
            DELETE FROM annotations_fts WHERE rowid = old.rowid;
         END;
         DELETE FROM annotations_fts;
         INSERT INTO annotations_fts (rowid, id, book_id, type, text, content)
            SELECT rowid, id, book_id, type, qm_fts_segment(text), qm_fts_segment(COALESCE(content, ''))
            FROM annotations;)sql";

// Entry i holds version i + 13, from 13 at index 0 to 29 at index 16. Some neighbours depend on
// each other: 26 tests the column that 14 adds, 27 empties and drops a table that 26 creates, and
// 28 alters the one 27 creates. Do not merge 24 and 25, because the cover move runs between them.
// No entry in this range has a post-step.
constexpr std::array<Migration, 17> kMigrations13To29 = {{
    {13, "booktext_blobs_are_derivable", kBooktextBlobsAreDerivable},
    {14, "sync_bookkeeping_account", kSyncBookkeepingAccount},
    {15, "synced_preferences", kSyncedPreferences},
    {16, "book_aliases", kBookAliases},
    {17, "chapter_digests", kChapterDigests},
    {18, "chapter_digest_relations", kChapterDigestRelations},
    {19, "requeue_rejected_blobs", kRequeueRejectedBlobs},
    {20, "book_narrativity", kBookNarrativity},
    {21, "chapter_digest_flavor", kChapterDigestFlavor},
    {22, "ai_messages_seq_not_unique", kAiMessagesSeqNotUnique},
    {23, "sync_profile_projections_stale", kSyncProfileProjectionsStale},
    {24, "book_cover_projection", kBookCoverProjection},
    {25, "books_drop_cover_cache", kBooksDropCoverCache},
    {26, "sync_verification_checkpoints_pending_time", kSyncVerificationCheckpointsPendingTime},
    {27, "reading_sessions", kReadingSessions},
    {28, "reading_session_position_at", kReadingSessionPositionAt},
    {29, "annotations_fts_by_rowid", kAnnotationsFtsByRowid},
}};

}  // namespace

// The range starts right after version 12 and ends right before 30, so joining the three spans in
// order gives an unbroken sequence. The span refers to static storage and needs no release.
std::span<const Migration> migrations_13_to_29() { return kMigrations13To29; }

}  // namespace qm::db::migrations
