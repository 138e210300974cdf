// The projector's handlers of the library's own events: books imported, opened, starred, finished,
// edited, given a cover, classified, digested chapter by chapter, put into and taken out of a
// collection, removed; collections created, renamed, removed. Also the registration of a blob row that
// a book event names (`insert_blob_object_if_absent`).
// Called by apply_domain_event inside the caller's transaction, under its `Db` lock; each handler reads
// its required members before running any statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/sqlite.h"
#include "events/projector_payload.h"

namespace qm::library {

// "INSERT INTO blob_objects" of a row without a local file (storage_uri NULL), kind and sync flag from the
// key's prefix. A live row for the key is left as it is; a deleted one (a removed book whose files were
// released, then imported again under its id) comes back as known only from other devices: deleted_at
// and storage_uri NULL, size and digest from the event, so that the book asks for its file as on a
// device that never released it.
void insert_blob_object_if_absent(sql::Connection& conn, std::string_view key, std::optional<std::string_view> mime_type,
                                  std::optional<std::int64_t> byte_size, std::optional<std::string_view> sha256,
                                  std::string_view time_text);

bool apply_book_imported(const events::ProjectedEvent& e);
bool apply_book_opened(const events::ProjectedEvent& e);
bool apply_book_starred(const events::ProjectedEvent& e);
bool apply_book_finished(const events::ProjectedEvent& e);
bool apply_book_metadata_edited(const events::ProjectedEvent& e);
// false when the status is neither "none" nor "ready", or "ready" comes without a coverBlobKey.
bool apply_book_cover_extracted(const events::ProjectedEvent& e);
bool apply_book_narrativity_classified(const events::ProjectedEvent& e);
bool apply_book_chapter_digested(const events::ProjectedEvent& e);
bool apply_book_added_to_collection(const events::ProjectedEvent& e);
bool apply_book_removed_from_collection(const events::ProjectedEvent& e);
bool apply_book_removed(const events::ProjectedEvent& e);
bool apply_collection_created(const events::ProjectedEvent& e);
bool apply_collection_renamed(const events::ProjectedEvent& e);
bool apply_collection_removed(const events::ProjectedEvent& e);

}  // namespace qm::library