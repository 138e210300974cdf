/*
 * Opens files for reading so that their bytes can be registered as resources. The two book
 * functions first ask the database whether the book exists, throwing if it does not, then resolve
 * a blob key to a path and answer nothing if no blob is found. The native function works from a
 * path alone and checks the file itself, before and after opening it.
 */
#include "resources/resource_opens.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "blobs/blob_store.h"
#include "resources/data_dir_guard.h"
#include "resources/resource_errors.h"
#include "library/library_queries.h"

namespace qm::resources {

namespace {

constexpr std::string_view kOctetStreamMime = "application/octet-stream";

UniqueFd open_for_reading(const std::filesystem::path& path, int extra_flags = 0) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
  if (file.get() < 0) throw map_errno(errno);
  return file;
}

}  // namespace

std::string book_file_blob_key(std::string_view book_id) { return "bookfile:" + std::string(book_id); }

std::optional<UniqueFd> open_book_file(sql::Connection& conn, const std::filesystem::path& data_dir,
                                       std::string_view book_id) {
  if (!library::query_book_exists_for_resource(conn, book_id))
    throw CommandError::fs_not_found("Book no longer exists");
  const std::optional<blobs::ResolvedBlob> blob = blobs::resolve_blob_file(conn, data_dir, book_file_blob_key(book_id));
  if (!blob) return std::nullopt;
  // An open descriptor keeps the content readable even if the file's name is removed later, so the
  // caller can copy from it after letting go of the database.
  return open_for_reading(blob->path);
}

std::optional<OpenedCover> open_cover_file(sql::Connection& conn, const std::filesystem::path& data_dir,
                                           std::string_view book_id) {
  const std::optional<library::BookCoverState> cover = library::query_book_cover_state(conn, book_id);
  if (!cover) throw CommandError::reader_book_not_found("Book no longer exists");
  if (cover->cover_status != "ready" || !cover->cover_blob_key) return std::nullopt;
  std::optional<blobs::ResolvedBlob> blob = blobs::resolve_blob_file(conn, data_dir, *cover->cover_blob_key);
  if (!blob) return std::nullopt;
  UniqueFd file = open_for_reading(blob->path);
  return OpenedCover{std::move(file), blob->mime_type ? std::move(*blob->mime_type) : std::string(kOctetStreamMime)};
}

UniqueFd open_native_file(const std::filesystem::path& path, const std::filesystem::path& data_dir) {
  struct stat info {};
  // This first check turns away devices and pipes without opening them, as opening a device can
  // itself have effects. The checks on the descriptor below are the ones that bind.
  if (::stat(path.c_str(), &info) != 0) throw map_errno(errno);
  if (!S_ISREG(info.st_mode)) throw resource_not_regular_file();
  UniqueFd file = open_for_reading(path, O_NONBLOCK);
  // What was opened, not what the path named a moment ago: both checks look at the open file.
  if (::fstat(file.get(), &info) != 0) throw map_errno(errno);
  if (!S_ISREG(info.st_mode)) throw resource_not_regular_file();
  refuse_inside_data_dir(file.get(), data_dir);
  return file;
}

}  // namespace qm::resources
