// Migrations 30 to 47: the annotation keyset indexes, the book removal cleanup, plugin document
// revisions and generations, the identity and profile projections, context bundles and their source
// clock, onboarding receipts, the identity work log, the plugin update journal, restored credential
// publications, annotation ranges, digest content versions, the import cleanup, atomic receipts and
// durable jobs.
//
// Layout of the SQL as in migrations_01_to_12.cpp; the text ends up in sqlite_schema and must never
// change.

#include <array>

#include "db/migrations/migration_parts.h"

namespace qm::db::migrations {
namespace {

// Carries the schema from version 30 to 47 with SQL batches, some followed by a post-step in the
// same transaction that can rely on the tables its SQL has just made. Several rules live in
// triggers, so they hold for every writer: inserting a book clears its rows in both cleanup
// tables, and a changed plugin document gets a new revision and its collection a new generation.
// Order matters, as 40 rebuilds the tables of 39. The four indexes below end in created_at and id,
// so a page can resume after the last pair read even when annotations share a time.
constexpr std::string_view kAnnotationKeysetIndexes = R"sql(CREATE INDEX ix_annotations_page ON annotations (created_at DESC, id DESC);
         CREATE INDEX ix_annotations_book_page ON annotations (book_id, created_at DESC, id DESC);
         CREATE INDEX ix_annotations_kind_page ON annotations (type, created_at DESC, id DESC);
         CREATE INDEX ix_annotations_book_kind_page ON annotations (book_id, type, created_at DESC, id DESC);)sql";

// A removed book stays listed until its files are released; a book inserted again under the same id
// is no longer pending.
constexpr std::string_view kBookRemovalCleanup = R"sql(CREATE TABLE book_removal_cleanup (
            book_id    TEXT PRIMARY KEY,
            title      TEXT NOT NULL,
            removed_at TEXT NOT NULL
         );
         CREATE TRIGGER trg_book_removal_cleanup_delete AFTER DELETE ON books
         BEGIN
            INSERT INTO book_removal_cleanup (book_id, title, removed_at)
            VALUES (old.id, old.title, strftime('%Y-%m-%dT%H:%M:%fZ','now'))
            ON CONFLICT(book_id) DO UPDATE SET title = excluded.title, removed_at = excluded.removed_at;
         END;
         CREATE TRIGGER trg_book_removal_cleanup_restore AFTER INSERT ON books
         BEGIN
            DELETE FROM book_removal_cleanup WHERE book_id = new.id;
         END;)sql";

// The triggers come after the UPDATE of step 2, so that update fires none of them. Their own update
// names only revision, so it does not fire the update trigger again.
constexpr std::string_view kPluginDocumentRevisions = R"sql(ALTER TABLE plugin_documents ADD COLUMN revision TEXT NOT NULL DEFAULT '';
         UPDATE plugin_documents SET revision = lower(hex(randomblob(16)));
         CREATE TABLE plugin_document_generations (
            plugin_id  TEXT NOT NULL,
            collection TEXT NOT NULL,
            generation TEXT NOT NULL,
            PRIMARY KEY (plugin_id, collection)
         );
         INSERT INTO plugin_document_generations
            SELECT plugin_id, collection, lower(hex(randomblob(16)))
            FROM plugin_documents GROUP BY plugin_id, collection;
         CREATE TRIGGER plugin_documents_insert_revision AFTER INSERT ON plugin_documents
         BEGIN
            UPDATE plugin_documents SET revision = lower(hex(randomblob(16)))
            WHERE plugin_id = new.plugin_id AND collection = new.collection AND id = new.id;
            INSERT INTO plugin_document_generations VALUES (new.plugin_id, new.collection, lower(hex(randomblob(16))))
            ON CONFLICT(plugin_id, collection) DO UPDATE SET generation = excluded.generation;
         END;
         CREATE TRIGGER plugin_documents_update_revision AFTER UPDATE OF json, book_id, anchor, updated_at ON plugin_documents
         BEGIN
            UPDATE plugin_documents SET revision = lower(hex(randomblob(16)))
            WHERE plugin_id = new.plugin_id AND collection = new.collection AND id = new.id;
            INSERT INTO plugin_document_generations VALUES (new.plugin_id, new.collection, lower(hex(randomblob(16))))
            ON CONFLICT(plugin_id, collection) DO UPDATE SET generation = excluded.generation;
         END;
         CREATE TRIGGER plugin_documents_delete_revision AFTER DELETE ON plugin_documents
         BEGIN
            INSERT INTO plugin_document_generations VALUES (old.plugin_id, old.collection, lower(hex(randomblob(16))))
            ON CONFLICT(plugin_id, collection) DO UPDATE SET generation = excluded.generation;
         END;
         CREATE INDEX ix_plugin_documents_page ON plugin_documents (plugin_id, collection, updated_at, id);
         CREATE INDEX ix_plugin_documents_book_page ON plugin_documents (plugin_id, collection, book_id, updated_at, id);)sql";

// All four tables begin empty, and the replay post-step runs once they exist. The profile's CHECK
// ties its id to 'local', so a second row under that id conflicts and an upsert is needed.
// Deleting an entity removes its aliases only on a connection with foreign keys enabled.
// entity_redirects has no foreign key, so a redirect can outlive the merged entity. Its CHECK
// stops an id from pointing at itself but not a longer loop: a to b and b to a both pass. An alias
// may belong to several entities, so a lookup by alias can return more than one.
constexpr std::string_view kProfileEntityProjections = R"sql(CREATE TABLE user_profile (
            id               TEXT PRIMARY KEY CHECK (id = 'local'),
            display_name     TEXT,
            summary          TEXT,
            traits_json      TEXT NOT NULL DEFAULT '{}',
            created_at       TEXT NOT NULL,
            updated_at       TEXT NOT NULL,
            updated_event_id TEXT NOT NULL
         );
         CREATE TABLE entities (
            id               TEXT PRIMARY KEY,
            kind             TEXT NOT NULL,
            canonical_name   TEXT NOT NULL,
            created_at       TEXT NOT NULL,
            updated_at       TEXT NOT NULL,
            updated_event_id TEXT NOT NULL
         );
         CREATE INDEX ix_entities_kind_name ON entities (kind, canonical_name, id);
         CREATE TABLE entity_aliases (
            entity_id  TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
            alias      TEXT NOT NULL,
            created_at TEXT NOT NULL,
            PRIMARY KEY (entity_id, alias)
         );
         CREATE INDEX ix_entity_aliases_name ON entity_aliases (alias, entity_id);
         CREATE TABLE entity_redirects (
            merged_id        TEXT PRIMARY KEY,
            keep_id          TEXT NOT NULL,
            updated_at       TEXT NOT NULL,
            updated_event_id TEXT NOT NULL,
            CHECK (merged_id != keep_id)
         );
         CREATE INDEX ix_entity_redirects_keep ON entity_redirects (keep_id, merged_id);)sql";

// The CHECK on the key limits the table to one row. No row is inserted here, so an empty table
// means that no checkpoint has been stored, and the first writer must insert or upsert id 1, since
// a plain UPDATE would change nothing. This is separate from the checkpoint column that migration
// 40 adds to identity_consolidation_work.
constexpr std::string_view kIdentityConsolidationCheckpoint = R"sql(CREATE TABLE identity_consolidation_checkpoint (
            id       INTEGER PRIMARY KEY CHECK(id=1),
            revision TEXT NOT NULL
         );)sql";

// A bundle's items are ordered by rank, and the key allows each rank once per bundle: ranks 0, 1,
// 2 are fine, a second 1 is rejected, and a gap is not noticed. With foreign keys enabled the
// bundle row must exist before its items, or the check must be deferred, and deleting the bundle
// deletes them. scope_id may be NULL, so a lookup has to use IS, because = never matches NULL. In
// the history index, version comes last and orders bundles with the same created_at.
constexpr std::string_view kContextBundleVersions = R"sql(CREATE TABLE context_bundles (
            version          TEXT PRIMARY KEY,
            kind             TEXT NOT NULL,
            scope_kind       TEXT NOT NULL,
            scope_id         TEXT,
            content_json     TEXT NOT NULL,
            created_at       TEXT NOT NULL,
            created_event_id TEXT NOT NULL
         );
         CREATE INDEX ix_context_bundles_history ON context_bundles (kind, scope_kind, scope_id, created_at, version);
         CREATE TABLE context_bundle_items (
            bundle_version  TEXT NOT NULL REFERENCES context_bundles(version) ON DELETE CASCADE,
            rank            INTEGER NOT NULL CHECK (rank >= 0),
            source_kind     TEXT NOT NULL,
            source_id       TEXT NOT NULL,
            source_revision TEXT NOT NULL,
            PRIMARY KEY (bundle_version, rank)
         );)sql";

// Deliberately without IF NOT EXISTS.
constexpr std::string_view kOnboardingReceipts = R"sql(CREATE TABLE onboarding_receipts (
            owner           TEXT NOT NULL,
            submission_id   TEXT NOT NULL,
            request_hash    TEXT NOT NULL,
            revision        TEXT NOT NULL,
            memory_ids_json TEXT NOT NULL,
            PRIMARY KEY (owner, submission_id)
         );)sql";

// The first form of the identity work log, at most 4096 pages; migration 40 rebuilds both tables.
constexpr std::string_view kIdentityConsolidationWork = R"sql(CREATE TABLE identity_consolidation_work (
            id         INTEGER PRIMARY KEY CHECK(id=1),
            revision   TEXT NOT NULL,
            page_count INTEGER NOT NULL CHECK(page_count BETWEEN 0 AND 4096)
         );
         CREATE TABLE identity_consolidation_pages (
            page_index INTEGER PRIMARY KEY CHECK(page_index BETWEEN 0 AND 4095),
            json       TEXT NOT NULL
         );)sql";

// SQLite cannot change a CHECK constraint in place: each table is renamed aside, created anew, copied
// and dropped. A failure anywhere rolls the renames back with the rest of the migration.
constexpr std::string_view kIdentityWorkFrontier = R"sql(ALTER TABLE identity_consolidation_work RENAME TO identity_work_v39;
         CREATE TABLE identity_consolidation_work (
            id         INTEGER PRIMARY KEY CHECK(id=1),
            revision   TEXT NOT NULL,
            page_count INTEGER NOT NULL CHECK(page_count BETWEEN 0 AND 9007199254740991),
            base_index INTEGER NOT NULL DEFAULT 0 CHECK(base_index BETWEEN 0 AND page_count),
            checkpoint TEXT,
            CHECK(page_count - base_index <= 4096)
         );
         INSERT INTO identity_consolidation_work (id, revision, page_count)
            SELECT id, revision, page_count
            FROM identity_work_v39;
         DROP TABLE identity_work_v39;
         ALTER TABLE identity_consolidation_pages RENAME TO identity_pages_v39;
         CREATE TABLE identity_consolidation_pages (
            page_index INTEGER PRIMARY KEY CHECK(page_index BETWEEN 0 AND 9007199254740990),
            json       TEXT NOT NULL
         );
         INSERT INTO identity_consolidation_pages (page_index, json)
            SELECT page_index, json
            FROM identity_pages_v39;
         DROP TABLE identity_pages_v39;)sql";

// plugin_id is UNIQUE, so a plugin has at most one journal row, and that row must go before
// another update of the plugin can be entered. The table CHECKs bind columns in pairs, and SQLite
// tests them on each row write. Going from 'prepared' to 'accepted' must therefore set phase and
// accepted_json in one UPDATE; changing either alone fails. In the same way candidate_token and
// had_previous go from NULL to a value together. The CHECK on had_previous alone lets NULL
// through, because a CHECK fails only when its result is false.
constexpr std::string_view kPluginUpdateJournal = R"sql(CREATE TABLE plugin_update_journal (
            update_id       TEXT PRIMARY KEY,
            plugin_id       TEXT NOT NULL UNIQUE,
            candidate_token TEXT,
            had_previous    INTEGER CHECK(had_previous IN (0, 1)),
            baseline_json   TEXT NOT NULL,
            phase           TEXT NOT NULL CHECK(phase IN ('prepared', 'accepted')),
            accepted_json   TEXT,
            CHECK ((phase='prepared' AND accepted_json IS NULL) OR (phase='accepted' AND accepted_json IS NOT NULL)),
            CHECK ((candidate_token IS NULL AND had_previous IS NULL) OR (candidate_token IS NOT NULL AND had_previous IS NOT NULL))
         );)sql";

// NOT NULL is stated because SQLite would otherwise accept NULL in a TEXT primary key. A slot has
// one row at most, so noting it again needs an upsert. The row holds only the slot and a time;
// there is no column for the credential itself.
constexpr std::string_view kRestoredCredentialPublications = R"sql(CREATE TABLE restored_credential_publications (
            slot       TEXT PRIMARY KEY NOT NULL,
            created_at TEXT NOT NULL
         );)sql";

// Annotations stored earlier read NULL and still have their cfi_range. The search index triggers
// do not copy this column, so its text cannot be searched. Even so, trg_annotations_fts_update
// fires on any UPDATE of annotations, so filling range_json row by row deletes and rewrites each
// index entry, which costs time on a large table. Adding the column fires no trigger.
constexpr std::string_view kAnnotationSourceRange = R"sql(ALTER TABLE annotations ADD COLUMN range_json TEXT;)sql";

// Older digests read NULL, so no content version is claimed for them. A comparison such as
// content_version <> 'x' is not true for NULL and would skip those rows; a query that should find
// them needs IS NOT. The integer digest_version is a separate column and stays as it was.
constexpr std::string_view kDigestContentVersion =
    R"sql(ALTER TABLE chapter_digests ADD COLUMN content_version TEXT;)sql";

// An import owns its future book id until the book row arrives; the trigger then ends the ownership.
constexpr std::string_view kInterruptedImportCleanup = R"sql(CREATE TABLE book_import_cleanup (
            book_id TEXT PRIMARY KEY,
            owner   TEXT NOT NULL
         );
         CREATE TRIGGER trg_import_cleanup_committed AFTER INSERT ON books
         BEGIN
            DELETE FROM book_import_cleanup WHERE book_id=new.id;
         END;)sql";

// request_hash is stored beside the key, not in it. A repeated (owner, id) therefore meets the
// existing row whatever the request contains, and comparing the hashes tells a true repeat from
// another request under the same id. If the hash were part of the key, both would be stored. Every
// column is NOT NULL without a default, so the receipt and the revisions must be known when the
// row is inserted. There is no time column to expire rows by.
constexpr std::string_view kAtomicReceipts = R"sql(CREATE TABLE atomic_receipts (
            owner          TEXT NOT NULL,
            id             TEXT NOT NULL,
            request_hash   TEXT NOT NULL,
            metadata_json  TEXT NOT NULL,
            receipt_json   TEXT NOT NULL,
            revisions_json TEXT NOT NULL,
            PRIMARY KEY(owner,id)
         );)sql";

// No trigger renews revision or updated_at here, unlike the revision of plugin_documents, so each
// writer must set both. A writer that adds the revision it read to its WHERE clause changes no row
// if another writer got there first, and can tell this from the row count. The key serves a search
// by owner, but one across all owners scans the table. The job's state is inside state_json, so no
// index helps to find jobs by state.
constexpr std::string_view kDurableJobs = R"sql(CREATE TABLE durable_jobs (
            owner      TEXT NOT NULL,
            id         TEXT NOT NULL,
            plan_json  TEXT NOT NULL,
            state_json TEXT NOT NULL,
            revision   TEXT NOT NULL,
            created_at TEXT NOT NULL,
            updated_at TEXT NOT NULL,
            PRIMARY KEY(owner,id)
         );)sql";

// Entry i holds version i + 30, so index 0 is 30 and index 17 is 47. Entries 33 and 35 to 38 name
// a post-step as a fourth value, and the others leave it out. A step runs after its own SQL and
// before the next version, so it sees the schema as it stands at its number: the step of 33 cannot
// use the context_bundles table that 35 creates. A change to a step must keep to that older
// schema, not the newest one.
constexpr std::array<Migration, 18> kMigrations30To47 = {{
    {30, "annotation_keyset_indexes", kAnnotationKeysetIndexes},
    {31, "book_removal_cleanup", kBookRemovalCleanup},
    {32, "plugin_document_revisions", kPluginDocumentRevisions},
    {33, "profile_entity_projections", kProfileEntityProjections, &replay_identity_events_step},
    {34, "identity_consolidation_checkpoint", kIdentityConsolidationCheckpoint},
    {35, "context_bundle_versions", kContextBundleVersions, &replay_context_bundle_events_step},
    {36, "context_bundle_source_clock", "", &context_bundle_source_clock_step},
    {37, "context_bundle_blob_source_clock", "", &context_source_triggers_step},
    {38, "onboarding_receipts", kOnboardingReceipts, &onboarding_stale_step},
    {39, "identity_consolidation_work", kIdentityConsolidationWork},
    {40, "identity_work_frontier", kIdentityWorkFrontier},
    {41, "plugin_update_journal", kPluginUpdateJournal},
    {42, "restored_credential_publications", kRestoredCredentialPublications},
    {43, "annotation_source_range", kAnnotationSourceRange},
    {44, "digest_content_version", kDigestContentVersion},
    {45, "interrupted_import_cleanup", kInterruptedImportCleanup},
    {46, "atomic_receipts", kAtomicReceipts},
    {47, "durable_jobs", kDurableJobs},
}};

}  // namespace

// Version 30 is the first entry, so these must be applied after 13 to 29, whose tables and columns
// they alter and index. The entries hold pointers to the post-steps as well as views of the SQL,
// and both stay valid for the whole run, so a caller may keep the span.
std::span<const Migration> migrations_30_to_47() { return kMigrations30To47; }

}  // namespace qm::db::migrations
