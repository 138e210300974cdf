// Migrations 48 to 53: the capability change feed (its tables, the triggers that fill it from the event
// log, plugin documents and watched settings, and its retention), the later forms of those triggers,
// credential publication sources, the spoiler policy of books and the furthest reading progress.
//
// The feed is written only by these triggers, inside the transaction of whatever statement fires them.
// The newest event of a set is its first row in descending stamp order (hlc_wall_ms, hlc_counter,
// hlc_device). Layout of the SQL as in migrations_01_to_12.cpp; the text ends up in sqlite_schema and
// must never change.

#include <array>

#include "db/migrations/migration_parts.h"

namespace qm::db::migrations {
namespace {

// The first setting triggers watch ten keys (reader overrides among them, as a plain key); migration 49
// replaces them.
constexpr std::string_view kCapabilityChanges = R"sql(CREATE TABLE capability_change_state (
            id    INTEGER PRIMARY KEY CHECK(id=1),
            epoch TEXT NOT NULL
         );
         INSERT INTO capability_change_state(id,epoch) VALUES(1,lower(hex(randomblob(24))));
         CREATE TABLE capability_changes (
            seq       INTEGER PRIMARY KEY AUTOINCREMENT,
            kind      TEXT NOT NULL,
            operation TEXT NOT NULL,
            entity_id TEXT NOT NULL,
            book_id   TEXT,
            plugin_id TEXT,
            detail    TEXT,
            event_id  TEXT
         );
         CREATE INDEX capability_changes_book ON capability_changes (book_id, seq);
         CREATE INDEX capability_changes_plugin ON capability_changes (plugin_id, seq);
         CREATE TABLE capability_change_cursors (
            token    TEXT PRIMARY KEY,
            owner    TEXT NOT NULL,
            selector TEXT NOT NULL,
            seq      INTEGER NOT NULL,
            epoch    TEXT NOT NULL
         );
         CREATE INDEX capability_change_cursors_owner ON capability_change_cursors (owner);
         CREATE TRIGGER capability_change_event_delete AFTER DELETE ON domain_events
         BEGIN
            UPDATE capability_change_state SET epoch=lower(hex(randomblob(24))) WHERE id=1;
         END;
         CREATE TRIGGER capability_change_document_insert AFTER INSERT ON plugin_documents
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id, book_id, plugin_id, detail)
            VALUES ('document', 'put', NEW.id, NEW.book_id, NEW.plugin_id, NEW.collection);
         END;
         CREATE TRIGGER capability_change_document_update AFTER UPDATE ON plugin_documents
         WHEN OLD.json IS NOT NEW.json OR OLD.book_id IS NOT NEW.book_id OR OLD.anchor IS NOT NEW.anchor
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id, book_id, plugin_id, detail)
            SELECT 'document', 'removed-from-book', OLD.id, OLD.book_id, OLD.plugin_id, OLD.collection
            WHERE OLD.book_id IS NOT NEW.book_id;
            INSERT INTO capability_changes (kind, operation, entity_id, book_id, plugin_id, detail)
            VALUES ('document', 'put', NEW.id, NEW.book_id, NEW.plugin_id, NEW.collection);
         END;
         CREATE TRIGGER capability_change_document_delete AFTER DELETE ON plugin_documents
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id, book_id, plugin_id, detail)
            VALUES ('document', 'delete', OLD.id, OLD.book_id, OLD.plugin_id, OLD.collection);
         END;
         CREATE TRIGGER capability_change_retention AFTER INSERT ON capability_changes
         BEGIN
            DELETE FROM capability_changes WHERE seq<=NEW.seq-100000;
         END;
         CREATE TRIGGER capability_change_event_insert AFTER INSERT ON domain_events
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id, book_id, detail, event_id)
            VALUES ('event', NEW.type, COALESCE(NEW.aggregate_id, NEW.id),
               COALESCE(json_extract(NEW.payload_json, '$.bookId'), CASE WHEN NEW.aggregate_type = 'book' THEN NEW.aggregate_id END),
               NEW.aggregate_type, NEW.id);
         END;
         CREATE TRIGGER capability_change_setting_insert AFTER INSERT ON app_kv
         WHEN NEW.key IN ('quire-mark-app-settings', 'quire-mark-general-settings', 'quire-mark-shelf-view', 'quire-mark-shortcuts', 'quire-mark-reader-settings', 'quire-mark-content-typography', 'quire-mark-ai-preferences', 'quire-mark-menu-config', 'quire-mark-ai-config', 'quire-mark-reader-overrides')
            OR NEW.key GLOB 'quire-mark-plugin.*.settings'
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id) VALUES ('setting', 'invalidate', NEW.key);
         END;
         CREATE TRIGGER capability_change_setting_update AFTER UPDATE ON app_kv
         WHEN (NEW.key IN ('quire-mark-app-settings', 'quire-mark-general-settings', 'quire-mark-shelf-view', 'quire-mark-shortcuts', 'quire-mark-reader-settings', 'quire-mark-content-typography', 'quire-mark-ai-preferences', 'quire-mark-menu-config', 'quire-mark-ai-config', 'quire-mark-reader-overrides')
               OR NEW.key GLOB 'quire-mark-plugin.*.settings')
            AND OLD.value_json IS NOT NEW.value_json
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id) VALUES ('setting', 'invalidate', NEW.key);
         END;
         CREATE TRIGGER capability_change_setting_delete AFTER DELETE ON app_kv
         WHEN OLD.key IN ('quire-mark-app-settings', 'quire-mark-general-settings', 'quire-mark-shelf-view', 'quire-mark-shortcuts', 'quire-mark-reader-settings', 'quire-mark-content-typography', 'quire-mark-ai-preferences', 'quire-mark-menu-config', 'quire-mark-ai-config', 'quire-mark-reader-overrides')
            OR OLD.key GLOB 'quire-mark-plugin.*.settings'
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id) VALUES ('setting', 'invalidate', OLD.key);
         END;)sql";

// The event trigger learns to route each change to its book, and reader overrides become per-book
// changes: the member names of the "quire-mark-reader-overrides" object are book ids, and each member
// whose value differs (json_each values compared with IS NOT, a missing member counting as NULL) gives
// one row. A value that is not an object has no members; a value that is not JSON fails the write.
constexpr std::string_view kCapabilityChangeBookRoutes = R"sql(DROP TRIGGER capability_change_event_insert;
         DROP TRIGGER capability_change_setting_insert;
         DROP TRIGGER capability_change_setting_update;
         DROP TRIGGER capability_change_setting_delete;
         CREATE TRIGGER capability_change_event_insert AFTER INSERT ON domain_events
         BEGIN
            UPDATE capability_change_state SET epoch=lower(hex(randomblob(24)))
            WHERE id=1 AND NEW.type IN ('backup.restoreChunk', 'backup.restored');
            INSERT INTO capability_changes (kind, operation, entity_id, book_id, detail, event_id)
            SELECT 'event', NEW.type, COALESCE(NEW.aggregate_id, NEW.id),
               CASE
                  WHEN NEW.type LIKE 'memory.%' THEN (
                     SELECT CASE WHEN json_extract(m.payload_json, '$.scope') = 'book' THEN json_extract(m.payload_json, '$.bookId') END
                     FROM domain_events AS m
                     WHERE m.aggregate_id = NEW.aggregate_id AND m.type IN ('memory.promoted', 'memory.revised')
                       AND json_type(m.payload_json, '$.scope') IS NOT NULL
                     ORDER BY m.hlc_wall_ms DESC, m.hlc_counter DESC, m.hlc_device DESC LIMIT 1)
                  WHEN NEW.type = 'context.bundlePublished' THEN
                     CASE WHEN json_extract(NEW.payload_json, '$.content.scope.kind') = 'book' THEN json_extract(NEW.payload_json, '$.content.scope.id') END
                  ELSE COALESCE(
                     json_extract(NEW.payload_json, '$.bookId'),
                     CASE WHEN NEW.aggregate_type = 'book' THEN NEW.aggregate_id END,
                     (SELECT json_extract(a.payload_json, '$.bookId')
                      FROM domain_events AS a
                      WHERE a.aggregate_id = NEW.aggregate_id
                        AND a.type IN ('highlight.created', 'note.created', 'ask.recorded', 'aiConversation.started')
                      ORDER BY a.hlc_wall_ms DESC, a.hlc_counter DESC, a.hlc_device DESC LIMIT 1),
                     (SELECT n.book_id FROM annotations AS n WHERE n.id = NEW.aggregate_id),
                     (SELECT json_extract(c.payload_json, '$.bookId')
                      FROM domain_events AS c
                      WHERE c.type = 'aiConversation.started' AND c.aggregate_id = json_extract(NEW.payload_json, '$.conversationId')
                      ORDER BY c.hlc_wall_ms DESC, c.hlc_counter DESC, c.hlc_device DESC LIMIT 1),
                     (SELECT b.id FROM books AS b WHERE b.id = json_extract(NEW.payload_json, '$.conversationId')))
               END,
               NEW.aggregate_type, NEW.id
            WHERE NEW.type <> 'book.merged';
            INSERT INTO capability_changes (kind, operation, entity_id, book_id, detail, event_id)
            SELECT 'event', 'book.merged', json_extract(NEW.payload_json, p.path), json_extract(NEW.payload_json, p.path), 'book', NEW.id
            FROM (SELECT 1 AS ord, '$.keepId' AS path UNION ALL SELECT 2, '$.mergedId') AS p
            WHERE NEW.type = 'book.merged' AND json_type(NEW.payload_json, p.path) = 'text'
            ORDER BY p.ord;
            INSERT INTO capability_changes (kind, operation, entity_id, book_id, detail, event_id)
            SELECT 'event', 'memory.revised', NEW.aggregate_id, p.book, NEW.aggregate_type, NEW.id
            FROM (SELECT json_extract(o.payload_json, '$.scope') AS scope, json_extract(o.payload_json, '$.bookId') AS book
                  FROM domain_events AS o
                  WHERE o.id <> NEW.id AND o.aggregate_id = NEW.aggregate_id AND o.type IN ('memory.promoted', 'memory.revised')
                    AND json_type(o.payload_json, '$.scope') IS NOT NULL
                  ORDER BY o.hlc_wall_ms DESC, o.hlc_counter DESC, o.hlc_device DESC LIMIT 1) AS p
            WHERE NEW.type = 'memory.revised' AND json_type(NEW.payload_json, '$.scope') IS NOT NULL
              AND p.scope = 'book'
              AND (json_extract(NEW.payload_json, '$.scope') IS NOT 'book' OR p.book IS NOT json_extract(NEW.payload_json, '$.bookId'));
            INSERT INTO capability_changes (kind, operation, entity_id)
            SELECT 'setting', 'invalidate', json_extract(NEW.payload_json, '$.key')
            WHERE NEW.type = 'preference.changed'
              AND json_extract(NEW.payload_json, '$.key') IS NOT NULL
              AND json_extract(NEW.payload_json, '$.key') <> 'quire-mark-reader-overrides';
            INSERT INTO capability_changes (kind, operation, entity_id, book_id)
            SELECT 'setting', 'invalidate', 'quire-mark-reader-overrides', m.key
            FROM (SELECT CASE WHEN json_type(NEW.payload_json, '$.value') = 'object' THEN json_extract(NEW.payload_json, '$.value') ELSE '{}' END AS nv,
                         COALESCE((SELECT CASE WHEN json_type(o.payload_json, '$.value') = 'object' THEN json_extract(o.payload_json, '$.value') ELSE '{}' END
                                   FROM domain_events AS o
                                   WHERE o.id <> NEW.id AND o.type = 'preference.changed'
                                     AND json_extract(o.payload_json, '$.key') = 'quire-mark-reader-overrides'
                                   ORDER BY o.hlc_wall_ms DESC, o.hlc_counter DESC, o.hlc_device DESC LIMIT 1), '{}') AS ov
                  WHERE NEW.type = 'preference.changed' AND json_extract(NEW.payload_json, '$.key') = 'quire-mark-reader-overrides') AS d,
                 json_each(json_array(json(d.ov), json(d.nv))) AS s,
                 json_each(s.value) AS m
            WHERE (SELECT x.value FROM json_each(d.ov) AS x WHERE x.key = m.key) IS NOT (SELECT y.value FROM json_each(d.nv) AS y WHERE y.key = m.key)
            GROUP BY m.key
            ORDER BY m.key;
            INSERT INTO capability_changes (kind, operation, entity_id, book_id, detail, event_id)
            SELECT 'event', NEW.type, b.id, b.id, 'book', NEW.id
            FROM books AS b
            WHERE NEW.type IN ('collection.renamed', 'collection.removed')
              AND b.collection_id = json_extract(NEW.payload_json, '$.collectionId');
            UPDATE capability_changes
            SET book_id = (SELECT keep_id FROM book_aliases WHERE merged_id = capability_changes.book_id)
            WHERE NEW.type <> 'book.merged' AND event_id = NEW.id
              AND book_id IN (SELECT merged_id FROM book_aliases);
         END;
         CREATE TRIGGER capability_change_setting_insert AFTER INSERT ON app_kv
         WHEN NEW.key IN ('quire-mark-app-settings', 'quire-mark-general-settings', 'quire-mark-shelf-view', 'quire-mark-shortcuts', 'quire-mark-reader-settings', 'quire-mark-content-typography', 'quire-mark-ai-preferences', 'quire-mark-menu-config', 'quire-mark-ai-config', 'quire-mark-default-mark-color', 'quire-mark-update-channel')
            OR NEW.key GLOB 'quire-mark-plugin.*.settings'
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id) VALUES ('setting', 'invalidate', NEW.key);
         END;
         CREATE TRIGGER capability_change_setting_update AFTER UPDATE ON app_kv
         WHEN (NEW.key IN ('quire-mark-app-settings', 'quire-mark-general-settings', 'quire-mark-shelf-view', 'quire-mark-shortcuts', 'quire-mark-reader-settings', 'quire-mark-content-typography', 'quire-mark-ai-preferences', 'quire-mark-menu-config', 'quire-mark-ai-config', 'quire-mark-default-mark-color', 'quire-mark-update-channel')
               OR NEW.key GLOB 'quire-mark-plugin.*.settings')
            AND OLD.value_json IS NOT NEW.value_json
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id) VALUES ('setting', 'invalidate', NEW.key);
         END;
         CREATE TRIGGER capability_change_setting_delete AFTER DELETE ON app_kv
         WHEN OLD.key IN ('quire-mark-app-settings', 'quire-mark-general-settings', 'quire-mark-shelf-view', 'quire-mark-shortcuts', 'quire-mark-reader-settings', 'quire-mark-content-typography', 'quire-mark-ai-preferences', 'quire-mark-menu-config', 'quire-mark-ai-config', 'quire-mark-default-mark-color', 'quire-mark-update-channel')
            OR OLD.key GLOB 'quire-mark-plugin.*.settings'
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id) VALUES ('setting', 'invalidate', OLD.key);
         END;
         CREATE TRIGGER capability_change_book_setting_insert AFTER INSERT ON app_kv
         WHEN NEW.key = 'quire-mark-reader-overrides'
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id, book_id)
            SELECT 'setting', 'invalidate', NEW.key, m.key
            FROM json_each(CASE WHEN json_type(NEW.value_json) = 'object' THEN NEW.value_json ELSE '{}' END) AS m
            WHERE m.value IS NOT NULL;
         END;
         CREATE TRIGGER capability_change_book_setting_update AFTER UPDATE ON app_kv
         WHEN NEW.key = 'quire-mark-reader-overrides'
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id, book_id)
            SELECT 'setting', 'invalidate', NEW.key, m.key
            FROM (SELECT CASE WHEN json_type(OLD.value_json) = 'object' THEN OLD.value_json ELSE '{}' END AS ov,
                         CASE WHEN json_type(NEW.value_json) = 'object' THEN NEW.value_json ELSE '{}' END AS nv) AS d,
                 json_each(json_array(json(d.ov), json(d.nv))) AS s,
                 json_each(s.value) AS m
            WHERE (SELECT x.value FROM json_each(d.ov) AS x WHERE x.key = m.key) IS NOT (SELECT y.value FROM json_each(d.nv) AS y WHERE y.key = m.key)
            GROUP BY m.key
            ORDER BY m.key;
         END;
         CREATE TRIGGER capability_change_book_setting_delete AFTER DELETE ON app_kv
         WHEN OLD.key = 'quire-mark-reader-overrides'
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id, book_id)
            SELECT 'setting', 'invalidate', OLD.key, m.key
            FROM json_each(CASE WHEN json_type(OLD.value_json) = 'object' THEN OLD.value_json ELSE '{}' END) AS m
            WHERE m.value IS NOT NULL;
         END;
         UPDATE capability_change_state SET epoch=lower(hex(randomblob(24))) WHERE id=1;)sql";

// A stored AI credential is announced as a change of the AI configuration, never by its own key.
constexpr std::string_view kCapabilityChangeCredentialPresence = R"sql(CREATE TRIGGER capability_change_ai_secret_insert AFTER INSERT ON app_kv
         WHEN NEW.key = 'quire-mark-secret:ai-api-key' OR NEW.key GLOB 'quire-mark-secret:ai-api-key.*'
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id) VALUES ('setting', 'invalidate', 'quire-mark-ai-config');
         END;
         CREATE TRIGGER capability_change_ai_secret_update AFTER UPDATE ON app_kv
         WHEN (NEW.key = 'quire-mark-secret:ai-api-key' OR NEW.key GLOB 'quire-mark-secret:ai-api-key.*')
            AND OLD.value_json IS NOT NEW.value_json
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id) VALUES ('setting', 'invalidate', 'quire-mark-ai-config');
         END;
         CREATE TRIGGER capability_change_ai_secret_delete AFTER DELETE ON app_kv
         WHEN OLD.key = 'quire-mark-secret:ai-api-key' OR OLD.key GLOB 'quire-mark-secret:ai-api-key.*'
         BEGIN
            INSERT INTO capability_changes (kind, operation, entity_id) VALUES ('setting', 'invalidate', 'quire-mark-ai-config');
         END;
         UPDATE capability_change_state SET epoch=lower(hex(randomblob(24))) WHERE id=1;)sql";

// The column is added without NOT NULL and without a default, so rows written before this
// migration hold NULL in source_json and code that reads them has to accept that. SQLite refuses
// to add a NOT NULL column that lacks a non-null default, so a stricter declaration would need a
// default value here. Nothing in the schema checks that the text is JSON, whatever the column is
// called; that is left to the writer. The statement works once per database: a second run fails
// because the column already exists.
constexpr std::string_view kCredentialPublicationSources =
    R"sql(ALTER TABLE restored_credential_publications ADD COLUMN source_json TEXT;)sql";

// The column has three states, because a CHECK rejects a row only when its expression is false,
// and NULL IN (0, 1) gives NULL. Writing 0 or 1 is accepted, writing 2 fails the statement, and
// NULL passes. Books that exist when the migration runs get NULL, which keeps "nothing was set"
// apart from an explicit 0. A reader that folds NULL into 0 loses that difference, and adding NOT
// NULL here would need a default, which would give every existing book a definite answer.
constexpr std::string_view kBookSpoilerPolicy =
    R"sql(ALTER TABLE books ADD COLUMN spoiler_sensitive INTEGER CHECK(spoiler_sensitive IN (0, 1));)sql";

// This migration changes no table definition: its SQL only sets a flag, and the rest of its work
// is the post-step named in the table below. The replay steps for identity and context bundle
// events run the same UPDATE themselves after replaying, but replay_reading_events_step does not,
// so for reading events the flag depends on this text. With log_complete=0 the replay can cover
// only the events present locally, and the flag asks for a later rebuild. With log_complete=1 no
// row matches, and the replay alone has to bring the data up to date.
constexpr std::string_view kFurthestReadingProgress =
    R"sql(UPDATE sync_profile SET projections_stale=1 WHERE log_complete=0;)sql";

// The order of the entries matters. Migration 49 drops four triggers by name without IF EXISTS, so
// it fails unless 48 has created them, and the SQL of 49 and 50 ends by giving the
// capability_change_state row from 48 a new epoch. Only 53 carries a post-step, which runs after
// its SQL in the same transaction. If no replay hook is supplied and the log holds a
// 'book.sessionRecorded' or 'book.progressed' event, that step throws and 53 does not commit; on a
// log without such events it passes. The array size has to follow the number of entries.
constexpr std::array<Migration, 6> kMigrations48To53 = {{
    {48, "capability_changes", kCapabilityChanges},
    {49, "capability_change_book_routes", kCapabilityChangeBookRoutes},
    {50, "capability_change_credential_presence", kCapabilityChangeCredentialPresence},
    {51, "credential_publication_sources", kCredentialPublicationSources},
    {52, "book_spoiler_policy", kBookSpoilerPolicy},
    {53, "furthest_reading_progress", kFurthestReadingProgress, &replay_reading_events_step},
}};

}  // namespace

// The span refers to the constexpr array above and copies nothing. That array has static storage,
// so the span and the names and SQL it leads to stay valid for the whole run of the program, and a
// caller may keep them. The entries come in the order of the table, from 48 up to 53.
std::span<const Migration> migrations_48_to_53() { return kMigrations48To53; }

}  // namespace qm::db::migrations
