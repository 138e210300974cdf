// The sources of the three opens that turn a file the native side can reach into a sealed resource: a
// book's file in the blob store, a book's cover, and a file the person picked. Each gives the file open
// for reading (or nothing when there is nothing to open); the caller registers it with
// register_resource_file, which copies it, after it has released `Db`.
//
// open_book_file and open_cover_file run on the connection of the locked `Db` (their queries go through
// its statement cache); open_native_file takes no lock. Failures are thrown as CommandError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace qm::sql {
class Connection;
}

namespace qm::resources {

// The blob key of a book's file: "bookfile:" followed by the book id, unchanged.
std::string book_file_blob_key(std::string_view book_id);

// The book's live book file, or nothing when the blob is not live or its file is gone.
// "fs/not-found" "Book no longer exists" for a book id that is not in `books`.
std::optional<UniqueFd> open_book_file(sql::Connection& conn, const std::filesystem::path& data_dir,
                                       std::string_view book_id);

struct OpenedCover {
  UniqueFd file;
  std::string mime_type;  // the blob's, or "application/octet-stream"
};
// The book's cover when its status is exactly "ready" and its blob (any key the row names) is live with its
// file present; nothing otherwise. "reader/book-not-found" "Book no longer exists" for an unknown book.
std::optional<OpenedCover> open_cover_file(sql::Connection& conn, const std::filesystem::path& data_dir,
                                           std::string_view book_id);

// The file at `path` (links followed), which must be a regular file ("ui/invalid-target" "Resource must be
// a regular file") outside the data directory (resource_path_inside_data_dir). Opened without blocking, so
// that a pipe swapped in after the first check is refused rather than waited on.
UniqueFd open_native_file(const std::filesystem::path& path, const std::filesystem::path& data_dir);

}  // namespace qm::resources
