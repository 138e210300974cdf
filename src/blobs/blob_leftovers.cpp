/*
 * Sweeps the blob folder once for temporary files left from before run_start and returns how many
 * are gone. A folder that cannot be listed or a file that cannot be unlinked is logged and
 * recorded through note_blob_files_left. One failed unlink does not stop the sweep.
 */
#include "blobs/blob_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "blobs/blob_key.h"
#include "blobs/blob_settled_mark.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/log.h"

namespace qm::blobs {

namespace {

constexpr std::string_view kBlobLeftoversTarget = "quire_mark_desktop_lib::blobs";

}  // namespace

std::size_t remove_stale_blob_staging_files(const std::filesystem::path& data_dir,
                                            std::chrono::system_clock::time_point run_start) {
  const std::filesystem::path dir = blob_dir(data_dir);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // With no blob folder there is nothing to sweep, so nothing is noted.
    if (ec != std::errc::no_such_file_or_directory) {
      note_blob_files_left(data_dir);
      log::warn(kBlobLeftoversTarget, "blob staging sweep deferred: {}", io_error_text(ec));
    }
    return 0;
  }
  std::size_t removed = 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_blob_temporary_name(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file changed at or after run_start may belong to a write still in progress.
    if (content_changed_at(st) >= run_start) continue;
    // ENOENT means the file vanished after it was listed; it still counts as removed.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      note_blob_files_left(data_dir);
      log::warn(kBlobLeftoversTarget, "blob staging file {} not removed: {}", name,
                io_error_text(std::error_code(errno, std::system_category())));
      continue;
    }
    ++removed;
  }
  // A failed increment turns the iterator into the end one, so the loop can finish normally and
  // only ec tells.
  if (ec) {
    note_blob_files_left(data_dir);
    log::warn(kBlobLeftoversTarget, "blob staging sweep deferred: {}", io_error_text(ec));
  }
  return removed;
}

}  // namespace qm::blobs
