// The data folder's mark that the run which ended last left nothing of the blob store to settle: every
// deleted blob's file removed, every put record dropped, no store holding a key claim, and no blob
// write or delete after it. Only a start that finds the mark may skip the walks of every deleted row and
// every blob file (sweep_deleted_blob_files and the staging sweep); a start that finds none cannot
// tell and walks, off the path to the first answer. A mark that wrongly stood could only leave a deleted
// blob's file in place, never take one; a mark that is missing only costs a walk.
//
// The mark is the empty file "<data dir>/blobs-settled". The end of a run writes it without a flush (a
// power cut that takes it only costs the next start its walk). The start takes it away, also without a
// flush; the first blob write or delete of the run, or the background recovery if it comes first, makes
// its absence durable (keep_blobs_unsettled) before anything the next start would walk for can reach the
// disk. A write or delete that comes after the end's mark removes it again the same way.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "core/file_system.h"
#include "core/sqlite.h"

namespace qm::blobs {

inline constexpr std::string_view kBlobsSettledMarkName = "blobs-settled";

// Whether the mark stands (a regular file) in `data_dir`, removing it; false when there is none or it
// cannot be removed (logged: a mark that stayed could outlive this run). Runs once, at start-up.
bool take_blobs_settled_mark(const std::filesystem::path& data_dir, FileSystem& fs = posix_file_system());

// Before a blob write or delete in `data_dir`: when this run took the mark, its absence is made durable
// (the data folder flushed once); when this run's end wrote it, it is removed again and the folder
// flushed. Nothing to do otherwise (one atomic load). Throws the mapped CommandError when the folder
// cannot be flushed: the write must not go ahead of it.
void keep_blobs_unsettled(const std::filesystem::path& data_dir, FileSystem& fs = posix_file_system());

// What this run did in `data_dir`'s blob folder that its end must know of: it dropped the removal of a
// file that only a later start can now make (a removal that failed, one passed over for a store's claim,
// one whose file system was gone, a staging file the sweep could not remove), so that the end writes no
// mark and that start walks; or it removed a blob file, so that the end flushes the blob folder before
// it writes the mark (a mark that outlived the removals after a power cut would spare the next start the
// walk that finds them). Thread-safe; throws nothing.
void note_blob_files_left(const std::filesystem::path& data_dir) noexcept;
void note_blob_file_removed(const std::filesystem::path& data_dir) noexcept;

// The end of a run, holding the connection: the log checkpointed (as the last close of the database
// would), so that the deleted files and put records waiting for their commits are released; then, when
// nothing waits any more, no transaction is open, no store holds a key claim and the run left nothing
// (note_blob_files_left), the blob folder flushed if a file was removed from it, and the mark written.
// Answers whether it was. Throws nothing: what fails is logged and leaves the mark unwritten.
bool settle_blob_store_at_exit(sql::Connection& conn, const std::filesystem::path& data_dir,
                               FileSystem& fs = posix_file_system());

// What the start found of the run before, and what this run's recovery has done about it since. Managed by
// the start-up; read by the background recovery (a start without it cannot tell, and walks) and by the
// exit, which marks the folder settled only when nothing of the run before is left: a mark written while
// the recovery of a run that did not end settled is still to come would spare the next start a walk that
// is due.
class LastBlobRun {
 public:
  explicit LastBlobRun(bool settled) : settled_(settled) {}
  // Whether the run before ended settled (the mark stood).
  bool settled() const { return settled_; }
  // The background recovery found and settled everything the run before left.
  void recovered() { recovered_.store(true, std::memory_order_release); }
  bool nothing_left() const { return settled_ || recovered_.load(std::memory_order_acquire); }

 private:
  const bool settled_;
  std::atomic<bool> recovered_{false};
};

}  // namespace qm::blobs
