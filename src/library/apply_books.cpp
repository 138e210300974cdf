/*
 * Projects the events of books and collections onto the SQLite rows that describe them. A handler
 * copies what it needs out of the event payload, then runs cached statements with numbered
 * parameters on the event's connection, and most updates simply match nothing when the row is not
 * there. Imports and ready covers both register their blob key through one shared upsert, and the
 * removal of a book marks such rows deleted again while they hold no file. The admission check
 * looks at the same two payload keys, so that a key which cannot be stored is refused as a value
 * instead of an exception.
 */
#include "library/apply_books.h"

#include <fmt/format.h>

#include "blobs/blob_key.h"
#include "blobs/blob_key_rule.h"
#include "core/command_error.h"
#include "json/writer.h"
#include "db/query.h"
#include "library/library_cleanup.h"
#include "library/library_queries.h"

namespace qm::library {

namespace {

std::string book_id_of(const events::ProjectedEvent& e) { return events::required_payload_str(e.payload, "bookId", e.event.type); }

// The compact, key-sorted JSON text of a member whatever its JSON type; `absent` when it is missing.
std::string member_json_text(const nlohmann::json& payload, std::string_view key, std::string_view absent) {
  // A present value is serialised even when it is a plain string, which then keeps its JSON
  // quotes; `absent` is copied as it stands, so it has to be JSON text itself.
  const auto* v = events::payload_member(payload, key);
  return v == nullptr ? std::string(absent) : json::write_json(*v);
}

// The blob rows without a file of a removed book and of the books merged into it, deleted as their
// release would delete them (their push state goes too). The release's pins decide which: a book that
// exists, or a merged book whose keeper still exists (an id that still resolves), keeps its rows. A row with its file is left
// for the release, which removes the file as well.
void forget_fileless_book_blobs(sql::Connection& conn, const std::string& book_id, std::string_view time_text) {
  // One lookup without recursion is enough, because a merge repoints older aliases to the final
  // book. The alias rows are still there at this point, since the removal of a book does not
  // delete them.
  sql::CachedStatement merged =
      db::prepare_cached_statement(conn, "SELECT merged_id FROM book_aliases WHERE keep_id=?1 ORDER BY merged_id");
  std::vector<std::string> ids = db::query_rows(*merged, {book_id}, [](const db::Row& r) { return r.text(0); });
  // The book is not among its own aliases, as a merge of a book into itself is refused. Removing A
  // after B and C were merged into it gives A, B, C.
  ids.insert(ids.begin(), book_id);
  for (const std::string& id : ids) {
    if (query_resolved_book_id(conn, id)) continue;
    for (const std::string& key : book_blob_keys(id)) {
      // The row is only marked deleted, so a later import of the same key can revive it. The count
      // is 0 when the key has no row, is already deleted or has a file, and the push state is then
      // left alone.
      const int forgotten = db::execute_cached(
          conn,
          "UPDATE blob_objects SET deleted_at = ?2 WHERE key = ?1 AND deleted_at IS NULL AND storage_uri IS NULL",
          {key, time_text});
      if (forgotten > 0) db::execute_cached(conn, "DELETE FROM blob_sync_state WHERE blob_key = ?1", {key});
    }
  }
}

}  // namespace

void insert_blob_object_if_absent(sql::Connection& conn, std::string_view key, std::optional<std::string_view> mime_type,
                                  std::optional<std::int64_t> byte_size, std::optional<std::string_view> sha256,
                                  std::string_view time_text) {
  // The empty text names no blob (a virtual book's import carries it as its source key): a row for it
  // would stand for a file that never exists.
  if (key.empty()) return;
  // Kind and sync flag depend on the key alone, which is why the conflict branch below does not
  // write them again.
  const blobs::BlobKind kind = blobs::blob_kind_for_key(key);
  // The final WHERE belongs to the DO UPDATE: a live row with a storage_uri fails both tests and
  // stays as it is. In the other cases the new values replace the old ones even when they are
  // NULL, so a caller that passes no size or digest clears those columns.
  db::execute_cached(
      conn,
      "INSERT INTO blob_objects (key, kind, mime_type, byte_size, sha256, storage_uri, sync_required, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7) ON CONFLICT(key) DO UPDATE SET deleted_at = NULL, "
      "storage_uri = NULL, mime_type = excluded.mime_type, byte_size = excluded.byte_size, "
      "sha256 = excluded.sha256, created_at = excluded.created_at "
      "WHERE blob_objects.deleted_at IS NOT NULL OR blob_objects.storage_uri IS NULL",
      {key, kind.kind, mime_type, byte_size, sha256, kind.sync_required ? 1 : 0, time_text});
}

// An empty result means the event may pass. Any type other than the cover event is read as an
// import, so the caller should pass only the two types.
std::optional<CommandError> refuse_unstorable_book_blob(const events::EventRow& event) {
  const bool cover = event.type == "book.coverExtracted";
  // A cover event with another status registers no blob, so its key does not matter.
  if (cover && events::payload_str(event.payload, "status") != "ready") return std::nullopt;
  const std::optional<std::string> key = events::payload_str(event.payload, cover ? "coverBlobKey" : "sourceBlobKey");
  // A missing key passes too: an import without one registers no blob, and a ready cover without
  // one is turned down by its handler.
  if (!key || key->empty()) return std::nullopt;
  try {
    // The refusal arrives as a thrown CommandError and is handed back as a value; exceptions of
    // other types still propagate.
    blobs::refuse_unstorable_blob_key(*key);
  } catch (CommandError& e) {
    return std::move(e);
  }
  return std::nullopt;
}

bool apply_book_imported(const events::ProjectedEvent& e) {
  const auto& p = e.payload;
  const std::string book_id = book_id_of(e);
  const std::string title = events::required_payload_str(p, "title", e.event.type);
  const std::string author = events::payload_str(p, "author").value_or("");
  const std::string format = events::required_payload_str(p, "format", e.event.type);
  const std::string file_name = events::required_payload_str(p, "fileName", e.event.type);
  const std::optional<std::string> mime_type = events::payload_str(p, "mimeType");
  const std::optional<std::int64_t> file_size = events::payload_i64(p, "fileSize");
  // A second import of the same id refreshes only the descriptive columns and updated_at. Creation
  // time, progress, reading status, star, collection and cover are missing from the update list,
  // so they survive.
  db::execute_cached(
      e.conn,
      "INSERT INTO books (id, title, author, format, file_name, mime_type, file_size, created_at, updated_at, "
      "progress_percent, reading_status, starred) VALUES (?1,?2,?3,?4,?5,?6,?7, ?8, ?8, 0, 'unread', 0) "
      "ON CONFLICT(id) DO UPDATE SET title=excluded.title, author=excluded.author, format=excluded.format, "
      "file_name=excluded.file_name, mime_type=excluded.mime_type, file_size=excluded.file_size, "
      "updated_at=excluded.updated_at",
      {book_id, title, author, format, file_name, mime_type.value_or(""), file_size.value_or(0), e.time_text});
  if (const auto source_key = events::payload_str(p, "sourceBlobKey")) {
    // The blob row keeps what the event does not say as NULL, unlike the book row's defaults.
    const auto sha256 = events::payload_str(p, "sourceSha256");
    // Passes the optionals themselves: an event without fileSize leaves 0 in the book row but NULL
    // in the blob row. An empty source key gets this far and is dropped inside the call.
    insert_blob_object_if_absent(e.conn, *source_key, mime_type, file_size, sha256, e.time_text);
  }
  return true;
}

bool apply_book_opened(const events::ProjectedEvent& e) {
  const std::string book_id = book_id_of(e);
  // The time is written without comparing it to the stored one, so the event applied last decides.
  db::execute_cached(e.conn, "UPDATE books SET last_opened_at = ?2, updated_at = ?2 WHERE id = ?1",
                          {book_id, e.time_text});
  return true;
}

bool apply_book_starred(const events::ProjectedEvent& e) {
  const std::string book_id = book_id_of(e);
  const auto* v = events::payload_member(e.payload, "starred");
  // Only a literal true sets the star; a missing or non-boolean member clears it.
  const bool starred = v != nullptr && v->is_boolean() && v->get<bool>();
  db::execute_cached(e.conn, "UPDATE books SET starred = ?2 WHERE id = ?1", {book_id, starred ? 1 : 0});
  return true;
}

bool apply_book_finished(const events::ProjectedEvent& e) {
  const std::string book_id = book_id_of(e);
  const auto* v = events::payload_member(e.payload, "finished");
  // Only a literal false reopens the book. Unlike the star above, a missing or non-boolean member
  // counts as true.
  if (v != nullptr && v->is_boolean() && !v->get<bool>()) {
    // The status is worked out from the progress, which finishing does not touch: a book at 37
    // percent returns to 'reading', one at 0 to 'unread'.
    db::execute_cached(
        e.conn,
        "UPDATE books SET reading_status = CASE WHEN progress_percent > 0 THEN 'reading' ELSE 'unread' END, "
        "updated_at = ?2 WHERE id = ?1",
        {book_id, e.time_text});
  } else {
    db::execute_cached(e.conn, "UPDATE books SET reading_status = 'finished', updated_at = ?2 WHERE id = ?1",
                            {book_id, e.time_text});
  }
  return true;
}

bool apply_book_metadata_edited(const events::ProjectedEvent& e) {
  const std::string book_id = book_id_of(e);
  const auto title = events::payload_str(e.payload, "title");
  const auto author = events::payload_str(e.payload, "author");
  // A missing member is bound as NULL and keeps the column, whereas an empty text is a value and
  // overwrites it.
  db::execute_cached(
      e.conn,
      "UPDATE books SET title = COALESCE(?2, title), author = COALESCE(?3, author), updated_at = ?4 WHERE id = ?1",
      {book_id, title, author, e.time_text});
  return true;
}

bool apply_book_cover_extracted(const events::ProjectedEvent& e) {
  const std::string book_id = book_id_of(e);
  const std::string status = events::payload_str(e.payload, "status").value_or("");
  const auto cover_key = events::payload_str(e.payload, "coverBlobKey");
  if (status == "none") {
    // Only the book's reference is cleared; the row of an earlier cover blob stays.
    db::execute_cached(e.conn, "UPDATE books SET cover_status = 'none', cover_blob_key = NULL WHERE id = ?1",
                            {book_id});
    return true;
  }
  if (status == "ready" && cover_key) {
    // The event says nothing about the cover file beyond its key, hence the three empty values.
    insert_blob_object_if_absent(e.conn, *cover_key, std::nullopt, std::nullopt, std::nullopt, e.time_text);
    db::execute_cached(e.conn, "UPDATE books SET cover_status = 'ready', cover_blob_key = ?2 WHERE id = ?1",
                            {book_id, *cover_key});
    return true;
  }
  return false;
}

bool apply_book_narrativity_classified(const events::ProjectedEvent& e) {
  const std::string_view type = e.event.type;
  const std::string book_id = book_id_of(e);
  const std::string narrativity = events::required_payload_str(e.payload, "narrativity", type);
  if (narrativity != "narrative" && narrativity != "expository")
    throw internal_error(fmt::format("{}: invalid narrativity", type));

  // Bound as ?4. The member may be absent (0) or true (1); an explicit false is rejected rather
  // than read as a manual classification.
  int guard = 0;
  if (const auto* v = events::payload_member(e.payload, "onlyIfUnclassified")) {
    if (!(v->is_boolean() && v->get<bool>()))
      throw internal_error(fmt::format("{}: invalid automatic classification guard", type));
    guard = 1;
  }
  // Stays NULL when the event does not say, and the statement then keeps the stored flag. Example
  // with guard 1: a row with 'narrative' and an unknown flag gets 'expository' and true; the last
  // WHERE test lets it through, narrativity stays 'narrative' and the flag becomes 1.
  std::optional<int> spoiler;
  if (const auto* v = events::payload_member(e.payload, "spoilerSensitive")) {
    if (!v->is_boolean()) throw internal_error(fmt::format("{}: invalid spoiler sensitivity", type));
    spoiler = v->get<bool>() ? 1 : 0;
  }
  // An automatic classification (guard 1) only fills what is still unknown, and leaves the row alone,
  // updated_at included, when there is nothing to fill; a manual one always decides.
  db::execute_cached(
      e.conn,
      "UPDATE books SET narrativity = CASE WHEN ?4 THEN COALESCE(narrativity, ?2) ELSE ?2 END, "
      "spoiler_sensitive = CASE WHEN ?4 THEN COALESCE(spoiler_sensitive, ?5) ELSE COALESCE(?5, spoiler_sensitive) END, "
      "updated_at = ?3 "
      "WHERE id = ?1 AND (?4 = 0 OR narrativity IS NULL OR (spoiler_sensitive IS NULL AND ?5 IS NOT NULL))",
      {book_id, narrativity, e.time_text, guard, spoiler});
  return true;
}

bool apply_book_chapter_digested(const events::ProjectedEvent& e) {
  const std::string_view type = e.event.type;
  const std::string book_id = book_id_of(e);
  const auto chapter_index = events::payload_i64(e.payload, "chapterIndex");
  // Tests for presence, not for zero, so chapter 0 is accepted.
  if (!chapter_index) throw internal_error(fmt::format("{}: missing chapterIndex", type));
  const std::string characters_json = member_json_text(e.payload, "characters", "[]");
  const std::string relations_json = member_json_text(e.payload, "relations", "[]");
  const auto chapter_href = events::payload_str(e.payload, "chapterHref");
  const std::string summary = events::required_payload_str(e.payload, "summary", type);
  const std::int64_t digest_version = events::payload_i64(e.payload, "digestVersion").value_or(1);
  const auto flavor = events::payload_str(e.payload, "flavor");
  const auto content_version = events::payload_str(e.payload, "contentVersion");
  // There is one row per book and chapter, replaced as a whole: a member missing from the new
  // event becomes NULL instead of keeping its old value. The digest versions are not compared, so
  // the last event applied wins.
  db::execute_cached(
      e.conn,
      "INSERT INTO chapter_digests (book_id, chapter_index, chapter_href, summary, characters_json, relations_json, "
      "digest_version, flavor, updated_at, content_version) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
      "ON CONFLICT(book_id, chapter_index) DO UPDATE SET chapter_href=excluded.chapter_href, "
      "summary=excluded.summary, characters_json=excluded.characters_json, relations_json=excluded.relations_json, "
      "digest_version=excluded.digest_version, flavor=excluded.flavor, updated_at=excluded.updated_at, "
      "content_version=excluded.content_version",
      {book_id, *chapter_index, chapter_href, summary, characters_json, relations_json, digest_version, flavor,
       e.time_text, content_version});
  return true;
}

bool apply_book_added_to_collection(const events::ProjectedEvent& e) {
  const std::string book_id = book_id_of(e);
  const std::string collection_id = events::required_payload_str(e.payload, "collectionId", e.event.type);
  // The collection is a single column of the book, so adding it to a second collection takes it
  // out of the first.
  db::execute_cached(e.conn, "UPDATE books SET collection_id = ?2 WHERE id = ?1", {book_id, collection_id});
  return true;
}

bool apply_book_removed_from_collection(const events::ProjectedEvent& e) {
  const std::string book_id = book_id_of(e);
  const std::string collection_id = events::required_payload_str(e.payload, "collectionId", e.event.type);
  // A book that meanwhile moved to another collection stays there.
  db::execute_cached(e.conn, "UPDATE books SET collection_id = NULL WHERE id = ?1 AND collection_id = ?2",
                          {book_id, collection_id});
  return true;
}

bool apply_book_removed(const events::ProjectedEvent& e) {
  const std::string book_id = book_id_of(e);
  // Reading time and aliases outlive the book: they are history, not part of the library entry.
  db::execute_cached(e.conn, "DELETE FROM annotations WHERE book_id = ?1", {book_id});
  // Covers the chapters of merged books as well, since a merge moves them to the kept id.
  db::execute_cached(e.conn, "DELETE FROM chapter_digests WHERE book_id = ?1", {book_id});
  db::execute_cached(e.conn, "DELETE FROM books WHERE id = ?1", {book_id});
  // Has to follow the deletion of the book row: while that row exists the id still resolves, and
  // the blob rows would all be kept.
  forget_fileless_book_blobs(e.conn, book_id, e.time_text);
  return true;
}

bool apply_collection_created(const events::ProjectedEvent& e) {
  const std::string collection_id = events::required_payload_str(e.payload, "collectionId", e.event.type);
  const std::string name = events::required_payload_str(e.payload, "name", e.event.type);
  // Creating an id that already exists only renames it and keeps its created_at.
  db::execute_cached(
      e.conn,
      "INSERT INTO collections (id, name, created_at) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET name = "
      "excluded.name",
      {collection_id, name, e.time_text});
  return true;
}

bool apply_collection_renamed(const events::ProjectedEvent& e) {
  const std::string collection_id = events::required_payload_str(e.payload, "collectionId", e.event.type);
  const std::string name = events::required_payload_str(e.payload, "name", e.event.type);
  db::execute_cached(e.conn, "UPDATE collections SET name = ?2 WHERE id = ?1", {collection_id, name});
  return true;
}

bool apply_collection_removed(const events::ProjectedEvent& e) {
  const std::string collection_id = events::required_payload_str(e.payload, "collectionId", e.event.type);
  // Takes the books out before the collection goes, so none is left pointing at a deleted id; the
  // books themselves remain.
  db::execute_cached(e.conn, "UPDATE books SET collection_id = NULL WHERE collection_id = ?1", {collection_id});
  db::execute_cached(e.conn, "DELETE FROM collections WHERE id = ?1", {collection_id});
  return true;
}

}  // namespace qm::library
