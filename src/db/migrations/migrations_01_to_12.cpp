// Migrations 1 to 12: the first local tables, the library and annotation projections, the domain event
// log with its outbox and the blob registry, the annotation index, the assistant's projections, the
// reading-time projections, plugin documents and the sync profile.
//
// Every statement after the first of a batch starts on its own line, indented like the first; a table's
// column lines are indented three more. The text ends up in sqlite_schema and must never change.

#include <array>

#include "db/migrations/migration_parts.h"

namespace qm::db::migrations {
namespace {

// Builds the schema in twelve numbered SQL batches and hands them out as one read-only table. The
// batches only work in ascending order, because later ones read, alter or rewrite what earlier
// ones made: batch 3 copies events into domain_events and then drops it, batch 4 indexes the
// annotations of batch 2, and batches 7, 8 and 11 change tables of 6 and 3. Batch 4 calls
// qm_fts_segment, which is not an SQLite built-in, so it must be registered on the connection
// before that batch runs, and on later connections that write annotations, since the triggers call
// it too.
constexpr std::string_view kCoreLocalFirstTables = R"sql(CREATE TABLE events (
            id          TEXT PRIMARY KEY,
            type        TEXT NOT NULL,
            hlc_wall    INTEGER NOT NULL,
            hlc_counter INTEGER NOT NULL,
            hlc_device  TEXT NOT NULL,
            payload     TEXT NOT NULL
         );
         CREATE INDEX idx_events_hlc ON events (hlc_wall, hlc_counter, hlc_device);
         CREATE TABLE blobs (
            key  TEXT PRIMARY KEY,
            data BLOB NOT NULL
         );
         -- [device-local] this install's identity (single-row).
         CREATE TABLE IF NOT EXISTS local_device (
            id             INTEGER PRIMARY KEY CHECK (id = 1),
            device_id      TEXT NOT NULL,
            display_name   TEXT,
            created_at     TEXT NOT NULL,
            last_opened_at TEXT NOT NULL
         );
         -- [device-local] key/value config store. Backs the synchronous settings
         -- seam (localKV): every `quire-mark-*` preference is one row of JSON.
         CREATE TABLE IF NOT EXISTS app_kv (
            key        TEXT PRIMARY KEY,
            value_json TEXT NOT NULL,
            updated_at TEXT NOT NULL
         );)sql";

// cover_url and cover_checked are the legacy cover cache; migration 24 derives cover_status from them
// and migration 25 drops them again, leaving the column order that every later reader relies on.
constexpr std::string_view kLibraryAnnotationProjections = R"sql(CREATE TABLE books (
            id               TEXT PRIMARY KEY,
            title            TEXT NOT NULL,
            author           TEXT NOT NULL,
            format           TEXT NOT NULL,
            file_name        TEXT NOT NULL,
            mime_type        TEXT,
            file_size        INTEGER NOT NULL,
            created_at       TEXT NOT NULL,
            updated_at       TEXT NOT NULL,
            last_opened_at   TEXT,
            progress_percent REAL NOT NULL DEFAULT 0,
            reading_status   TEXT NOT NULL DEFAULT 'unread',
            progress_json    TEXT,
            starred          INTEGER NOT NULL DEFAULT 0,
            collection_id    TEXT,
            cover_url        TEXT,
            cover_checked    INTEGER NOT NULL DEFAULT 0
         );
         CREATE INDEX ix_books_collection ON books (collection_id);
         CREATE TABLE collections (
            id         TEXT PRIMARY KEY,
            name       TEXT NOT NULL,
            created_at TEXT NOT NULL
         );
         CREATE TABLE annotations (
            id           TEXT PRIMARY KEY,
            book_id      TEXT NOT NULL,
            type         TEXT NOT NULL,
            cfi_range    TEXT,
            chapter_href TEXT,
            text         TEXT NOT NULL,
            color        TEXT,
            style        TEXT,
            content      TEXT,
            created_at   TEXT NOT NULL,
            updated_at   TEXT NOT NULL
         );
         CREATE INDEX ix_annotations_book_type ON annotations (book_id, type);)sql";

// The first event log moves into domain_events: schema_version 1, actor 'local', created_at from the
// wall-clock milliseconds. The outbox tables come after the copy, so copied events get no push state.
constexpr std::string_view kDomainEventsBlobRegistryOutbox = R"sql(CREATE TABLE IF NOT EXISTS domain_events (
            id             TEXT PRIMARY KEY,
            type           TEXT NOT NULL,
            schema_version INTEGER NOT NULL DEFAULT 1,
            hlc_wall_ms    INTEGER NOT NULL,
            hlc_counter    INTEGER NOT NULL,
            hlc_device     TEXT NOT NULL,
            aggregate_type TEXT,
            aggregate_id   TEXT,
            payload_json   TEXT NOT NULL,
            actor_id       TEXT NOT NULL DEFAULT 'local',
            created_at     TEXT NOT NULL,
            ingested_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
         );
         CREATE UNIQUE INDEX IF NOT EXISTS ix_domain_events_hlc ON domain_events (hlc_wall_ms, hlc_counter, hlc_device);
         CREATE INDEX IF NOT EXISTS ix_domain_events_type ON domain_events (type);
         CREATE INDEX IF NOT EXISTS ix_domain_events_aggregate ON domain_events (aggregate_type, aggregate_id);
         INSERT OR IGNORE INTO domain_events (id, type, schema_version, hlc_wall_ms, hlc_counter, hlc_device, payload_json, actor_id, created_at)
            SELECT id, type, 1, hlc_wall, hlc_counter, hlc_device, payload, 'local', strftime('%Y-%m-%dT%H:%M:%fZ', hlc_wall / 1000.0, 'unixepoch')
            FROM events;
         DROP TABLE events;
         CREATE TABLE event_sync_state (
            event_id   TEXT PRIMARY KEY REFERENCES domain_events(id) ON DELETE CASCADE,
            push_state TEXT NOT NULL DEFAULT 'pending',
            pushed_at  TEXT,
            remote_id  TEXT,
            last_error TEXT,
            updated_at TEXT NOT NULL
         );
         CREATE INDEX ix_event_sync_state_push ON event_sync_state (push_state, updated_at) WHERE push_state IN ('pending','failed');
         CREATE TABLE blob_objects (
            key              TEXT PRIMARY KEY,
            kind             TEXT NOT NULL,
            mime_type        TEXT,
            byte_size        INTEGER,
            sha256           TEXT,
            storage_uri      TEXT,
            sync_required    INTEGER NOT NULL DEFAULT 1,
            created_at       TEXT NOT NULL,
            last_accessed_at TEXT,
            deleted_at       TEXT
         );
         CREATE INDEX ix_blob_objects_kind ON blob_objects (kind);
         CREATE INDEX ix_blob_objects_sha256 ON blob_objects (sha256);
         CREATE TABLE blob_sync_state (
            blob_key   TEXT PRIMARY KEY REFERENCES blob_objects(key) ON DELETE CASCADE,
            push_state TEXT NOT NULL DEFAULT 'pending',
            pushed_at  TEXT,
            remote_uri TEXT,
            last_error TEXT,
            updated_at TEXT NOT NULL
         );
         CREATE INDEX ix_blob_sync_state_push ON blob_sync_state (push_state, updated_at) WHERE push_state IN ('pending','failed');)sql";

// The first form of the index triggers addressed index rows by annotation id; migration 29 relinks
// them by rowid and rebuilds the index.
constexpr std::string_view kAnnotationsFtsIndex = R"sql(CREATE VIRTUAL TABLE annotations_fts USING fts5(id UNINDEXED, book_id UNINDEXED, type UNINDEXED, text, content, tokenize = 'unicode61');
         CREATE TRIGGER trg_annotations_fts_insert AFTER INSERT ON annotations
         BEGIN
            INSERT INTO annotations_fts (id, book_id, type, text, content)
            VALUES (new.id, new.book_id, new.type, qm_fts_segment(new.text), qm_fts_segment(COALESCE(new.content, '')));
         END;
         CREATE TRIGGER trg_annotations_fts_update AFTER UPDATE ON annotations
         BEGIN
            DELETE FROM annotations_fts WHERE id = old.id;
            INSERT INTO annotations_fts (id, book_id, type, text, content)
            VALUES (new.id, new.book_id, new.type, qm_fts_segment(new.text), qm_fts_segment(COALESCE(new.content, '')));
         END;
         CREATE TRIGGER trg_annotations_fts_delete AFTER DELETE ON annotations
         BEGIN
            DELETE FROM annotations_fts WHERE id = old.id;
         END;
         DELETE FROM annotations_fts;
         INSERT INTO annotations_fts (id, book_id, type, text, content)
            SELECT id, book_id, type, qm_fts_segment(text), qm_fts_segment(COALESCE(content, ''))
            FROM annotations;)sql";

// The writer must supply importance and evidence_count, which have no default, while an insert
// that leaves out pinned and status gets 0 and 'active'. No CHECK limits the numbers or the status
// text, so their ranges are the writer's to keep. The index leads with scope: it serves a search
// by scope alone or by scope and status, but not one by status alone. With IF NOT EXISTS a
// memories table that is already there is kept with whatever columns it has.
constexpr std::string_view kMemoriesProjection = R"sql(CREATE TABLE IF NOT EXISTS memories (
            id             TEXT PRIMARY KEY,
            scope          TEXT NOT NULL,
            kind           TEXT NOT NULL,
            content        TEXT NOT NULL,
            importance     REAL NOT NULL,
            evidence_count INTEGER NOT NULL,
            pinned         INTEGER NOT NULL DEFAULT 0,
            status         TEXT NOT NULL DEFAULT 'active',
            created_at     TEXT NOT NULL,
            updated_at     TEXT NOT NULL
         );
         CREATE INDEX IF NOT EXISTS ix_memories_scope_status ON memories (scope, status);)sql";

// The unique index gives each seq to one message per conversation: ('c1', 3) and ('c2', 3) can
// both exist, but a second ('c1', 3) is rejected. That holds only until migration 22, which puts a
// plain index in its place. conversation_id is not a foreign key, so a message can be stored
// before its conversation, and deleting a conversation row does not delete its messages. The
// columns that may be NULL need a NULL case in every reader.
constexpr std::string_view kAiChatProjections = R"sql(CREATE TABLE IF NOT EXISTS ai_conversations (
            id         TEXT PRIMARY KEY,
            created_at TEXT NOT NULL,
            updated_at TEXT NOT NULL,
            cleared_at TEXT
         );
         CREATE TABLE IF NOT EXISTS ai_messages (
            id               TEXT PRIMARY KEY,
            conversation_id  TEXT NOT NULL,
            role             TEXT NOT NULL,
            seq              INTEGER NOT NULL,
            content          TEXT NOT NULL,
            created_at       TEXT NOT NULL,
            attachments_json TEXT,
            parts_json       TEXT
         );
         CREATE UNIQUE INDEX IF NOT EXISTS ix_ai_messages_conversation_seq ON ai_messages (conversation_id, seq);)sql";

// Rows stored earlier read NULL here, since the column has no default. It becomes the ninth and
// last column, after parts_json, which matters to code that reads or inserts by position. SQLite
// has no IF NOT EXISTS for ADD COLUMN, so a second run fails with a duplicate column; the version
// number has to keep this batch from running twice.
constexpr std::string_view kAiMessageError = R"sql(ALTER TABLE ai_messages ADD COLUMN error TEXT;)sql";

// SQLite accepts a NOT NULL column on a table with rows only if it has a default that is not NULL,
// so the default cannot be left out. Every event already in the log, including those copied by
// migration 3, therefore reads as 'user'. So does a later insert that does not name the column,
// which means a writer with another origin must state it.
constexpr std::string_view kDomainEventsOrigin =
    R"sql(ALTER TABLE domain_events ADD COLUMN origin TEXT NOT NULL DEFAULT 'user';)sql";

// The NOT NULL beside PRIMARY KEY is not redundant: SQLite otherwise lets a TEXT primary key hold
// NULL. The three reading-time tables hold sums at different grains, and no constraint ties them
// together, so a writer that adds 60000 ms to a book has to add it to the total, the day row and
// the hour row in one transaction or they drift apart. Their composite keys let an upsert add to
// an existing row. reading_time_hourly has no day column, so a given local_hour of a book is one
// row whatever the day.
constexpr std::string_view kVocabularyReadingTimeProjections = R"sql(CREATE TABLE vocabulary_entries (
            id         TEXT NOT NULL PRIMARY KEY,
            term       TEXT NOT NULL,
            language   TEXT NOT NULL,
            entry_json TEXT NOT NULL,
            context    TEXT,
            book_id    TEXT,
            book_title TEXT,
            added_at   TEXT NOT NULL,
            removed_at TEXT
         );
         CREATE INDEX ix_vocabulary_added ON vocabulary_entries (added_at);
         CREATE TABLE IF NOT EXISTS reading_time_totals (
            book_id          TEXT NOT NULL PRIMARY KEY,
            total_ms         INTEGER NOT NULL DEFAULT 0,
            first_started_at INTEGER,
            last_read_at     INTEGER
         );
         CREATE TABLE IF NOT EXISTS reading_time_daily (
            book_id   TEXT NOT NULL,
            local_day TEXT NOT NULL,
            ms        INTEGER NOT NULL DEFAULT 0,
            PRIMARY KEY (book_id, local_day)
         );
         CREATE TABLE IF NOT EXISTS reading_time_hourly (
            book_id    TEXT NOT NULL,
            local_hour INTEGER NOT NULL,
            ms         INTEGER NOT NULL DEFAULT 0,
            PRIMARY KEY (book_id, local_hour)
         );)sql";

// A document is identified by all three key columns, so id '1' may exist once in each collection
// of each plugin. Both indexes begin with plugin_id and collection and help only queries that give
// those two; a search by book_id across all plugins cannot seek with them. book_id may be NULL and
// is not a foreign key, so removing a book leaves its documents in place. Migration 32 later adds
// a revision column and triggers to this table.
constexpr std::string_view kPluginDocuments = R"sql(CREATE TABLE IF NOT EXISTS plugin_documents (
            plugin_id  TEXT NOT NULL,
            collection TEXT NOT NULL,
            id         TEXT NOT NULL,
            json       TEXT NOT NULL,
            book_id    TEXT,
            anchor     TEXT,
            updated_at TEXT NOT NULL,
            PRIMARY KEY (plugin_id, collection, id)
         );
         CREATE INDEX IF NOT EXISTS ix_plugin_documents_book ON plugin_documents (plugin_id, collection, book_id);
         CREATE INDEX IF NOT EXISTS ix_plugin_documents_updated ON plugin_documents (plugin_id, collection, updated_at);)sql";

// Only the type text changes. Ids, clock values and payloads stay as they are, so the order of the
// log is kept, and the rows in event_sync_state still point at the same events with their
// push_state untouched: an event already pushed is not queued again by the rename. The match is
// exact and covers the rows present at that moment; an event inserted afterwards under an old name
// is not renamed by this batch.
constexpr std::string_view kShelfEventVocabulary = R"sql(UPDATE domain_events SET type = 'book.progressed' WHERE type = 'reading.progressed';
         UPDATE domain_events SET type = 'book.timeRecorded' WHERE type = 'reading.timeRecorded';)sql";

// No migration inserts the sync_profile row: the first writer's upsert creates it.
constexpr std::string_view kSyncProfileAndCursors = R"sql(CREATE TABLE sync_profile (
            id                 INTEGER PRIMARY KEY CHECK (id = 1),
            sync_enabled       INTEGER NOT NULL DEFAULT 0,
            remote_account_id  TEXT,
            encryption_key_ref TEXT,
            last_push_at       TEXT,
            last_pull_at       TEXT,
            updated_at         TEXT NOT NULL
         );
         CREATE TABLE sync_cursors (
            feed_name     TEXT PRIMARY KEY,
            remote_cursor TEXT,
            hlc_wall_ms   INTEGER,
            hlc_counter   INTEGER,
            hlc_device    TEXT,
            updated_at    TEXT NOT NULL
         );)sql";

// Entry i holds version i + 1, so index 0 is version 1 and index 11 is version 12. The size is
// part of the type, and more rows than 12 do not compile. Each row gives the version, a name and a
// view of the SQL; the views point at string literals, so no text is copied and none can dangle.
// Being constexpr, the table is ready before any dynamic initialisation, so a static object
// elsewhere may read it.
constexpr std::array<Migration, 12> kMigrations01To12 = {{
    {1, "core_local_first_tables", kCoreLocalFirstTables},
    {2, "library_annotation_projections", kLibraryAnnotationProjections},
    {3, "domain_events_blob_registry_outbox", kDomainEventsBlobRegistryOutbox},
    {4, "annotations_fts_index", kAnnotationsFtsIndex},
    {5, "memories_projection", kMemoriesProjection},
    {6, "ai_chat_projections", kAiChatProjections},
    {7, "ai_message_error", kAiMessageError},
    {8, "domain_events_origin", kDomainEventsOrigin},
    {9, "vocabulary_reading_time_projections", kVocabularyReadingTimeProjections},
    {10, "plugin_documents", kPluginDocuments},
    {11, "shelf_event_vocabulary", kShelfEventVocabulary},
    {12, "sync_profile_and_cursors", kSyncProfileAndCursors},
}};

}  // namespace

// The array has internal linkage, so this function is the way to reach it from outside. The span
// owns nothing and stays valid for the whole run, because the array has static storage. Callers
// get the entries in ascending version order and must apply them in that order.
std::span<const Migration> migrations_01_to_12() { return kMigrations01To12; }

}  // namespace qm::db::migrations
