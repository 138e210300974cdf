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

#include "core/command_error.h"
#include "core/sqlite.h"
#include "events/projector_payload.h"

namespace qm::library {

// "INSERT INTO blob_objects" of a row without a local file (storage_uri NULL), kind and sync flag from the
// key's prefix. A live row with its file is left as it is. A row without a file, deleted or not, holds
// only what events said of it, so it takes this event's: a deleted one (a removed book whose files were
// released, then imported again under its id) comes back as known only from other devices, and a live
// one takes the event's mime type, size, digest and time; deleted_at and storage_uri NULL. The book then
// asks for its file as on a device that never released it, and every device holds the same row: a
// replay (which every batch arriving out of stamp order brings) applies the events in stamp order, so
// the newest import of the key is the last to write it.
void insert_blob_object_if_absent(sql::Connection& conn, std::string_view key, std::optional<std::string_view> mime_type,
                                  std::optional<std::int64_t> byte_size, std::optional<std::string_view> sha256,
                                  std::string_view time_text);

// The admission of "book.imported" and of "book.coverExtracted" with a ready cover: the blob key the
// event names must be one a file can be stored under (blobs::refuse_unstorable_blob_key, whose refusal it
// answers), else the row it would make could never be filled and every backup of the library would be
// refused. A virtual book's empty source key names no blob and passes.
std::optional<CommandError> refuse_unstorable_book_blob(const events::EventRow& event);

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
// Deletes the book's annotations, chapter digests and row. A blob row of the book (and of the books merged
// into it, which it pinned) that holds no file is deleted with it, as a release would delete it: a full
// replay applies the book's import again, which brings back a row the release deleted, and the removal
// then ends where the live library ended. A row with its file stays for the release to take.
bool apply_book_removed(const events::ProjectedEvent& e);
bool apply_collection_created(const events::ProjectedEvent& e);
bool apply_collection_renamed(const events::ProjectedEvent& e);
bool apply_collection_removed(const events::ProjectedEvent& e);

}  // namespace qm::library