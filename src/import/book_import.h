// The import task of library_stage_import (`run_book_import`): takes a book's bytes from a picked file,
// a sealed resource or the blob store, hashes them, looks for an existing book with the same file, places
// the file under "bookfile:" + the book id (or under the duplicate's key when that one's file is gone),
// reads title, author and cover with the reader of the book's format and stores a normalised cover as
// "cover:" + the book id. It writes no book row.
//
// A blocking call for the blocking pool. It locks `Db` only around each database step, never while it
// hashes, copies or reads metadata, so other commands run between its steps. Two overlapping imports
// of the same bytes may both be stored as new books; the duplicate grouping finds such pairs later.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/unique_fd.h"
#include "db/db.h"
#include "import/import_records.h"

namespace qm::import {

inline constexpr std::string_view kImportLogTarget = "quire_mark_desktop_lib::import";

// What the task reaches beyond the database and the data directory; the command layer answers it from
// the application's managed state and path resolver. Called on the task's thread, without `Db` held.
class ImportSources {
 public:
  virtual ~ImportSources() = default;
  // The sealed resource's file, open at its start; its errors as the resource table gives them.
  virtual UniqueFd take_resource(std::string_view id) = 0;
  // The application's per-user local data folder, which holds the import cache; a failure is "internal"
  // "Failed to locate the import cache: …".
  virtual std::filesystem::path local_data_dir() = 0;
  // The file-system seam the book file and the cover are written through (a test or a benchmark may give
  // its own); the real one by default.
  virtual FileSystem& file_system() { return posix_file_system(); }
  // The run's import owner (ImportSession's id), whose claims are this import's own; none where the
  // application has no import session, and then every claim is another import's.
  virtual std::optional<std::string> import_owner() { return std::nullopt; }
};

// The import of one book (the external-open admission has been checked by the caller). An id that is a
// stored book's, or that another import claims, is refused with "library/book-reappeared" "Import ID
// already owns data" before anything is written. Every file it puts in the blob store over a row of
// other content is recorded before its rename (blob_put_records.h). Failures are
// CommandErrors; what was written before a failure stays, under the keys of this book id, for the import
// clean-up. A failed staging leaves no file in the import cache and no ".tmp" file in the blob folder.
StageImportResult run_book_import(db::Db& db, const std::filesystem::path& data_dir,
                                  const StageImportRequest& request, ImportSources& sources);

}  // namespace qm::import
