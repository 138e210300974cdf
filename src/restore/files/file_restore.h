// The file side of a full restore: which paths beside the database a restore may touch (the secret key,
// blobs, installed plugins' files), how a destination is found under the data directory without ever
// following a link, the verified copy of one file (size and SHA-256 checked while it streams through a
// temporary name that a rename publishes), and the three passes over a restore's files:
//   prepare_restore_files   snapshots each destination into the journal (N.before), stages each new
//                           content there (N.after) and publishes "ready.json" last;
//   install_restore_files   puts the staged contents in place (the apply, before its COMMIT);
//   roll_back_restore_files puts the snapshots back (the journal's recovery), by a second name of each
//                           and never by writing one again, so that it needs no free space.
// The journal around them, its commit marker and its recovery are full_restore_journal.h.
//
// Every file call goes through the file-system seam; each published file is flushed before its rename,
// and its folder before the step that relies on the name: the journal's folder once before "ready.json"
// (a journal without it is removed whole), and each destination folder once at the end of an install
// (before the marker's COMMIT) or a roll back (before the retire rename). Preparation lets its copies
// wait in batches and flushes each batch's files together before renaming them. An install gives a
// destination the journal's N.after itself by a second name, flushed and checked while it was prepared,
// so its bytes are written once; a roll back gives it N.before back the same way; where the two folders
// cannot share a file it is copied. That second name is the entry's journal_temp_name, so that the
// journal's recovery removes what an interrupted pass left beside a destination. Runs on the one thread
// that holds the `Db` lock (preparation and install inside the apply's write transaction); only the
// flushes of a batch and the removals made together are spread over short-lived helper threads.
// Failures throw CommandError: the rule's own ("backup/...") below, file errors through map_io_error,
// database errors through map_db_error; the first failure ends the pass and leaves what it already wrote
// to the journal protocol.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/capture_checkpoint.h"
#include "core/files.h"
#include "core/file_system.h"
#include "core/unique_fd.h"
#include "core/sqlite.h"
#include "restore/files/journal_manifest.h"

namespace qm::restore {

// Operations of one restore, at most.
inline constexpr std::size_t kMaxRestoreFiles = 100'000;
// The largest piece a copy reads at once: 1 MiB.
inline constexpr std::size_t kRestoreCopyChunkBytes = 1'048'576;
// The one path a credential key may be restored to, and the key's size.
inline constexpr std::string_view kRestoreSecretKeyPath = "secret.key";
inline constexpr std::size_t kRestoredCredentialKeyBytes = 32;
// The manifest that completes a journal directory.
inline constexpr std::string_view kRestoreReadyName = "ready.json";
// The key of a journal's commit marker in app_kv, followed by the journal id.
inline constexpr std::string_view kRestoreAcceptedKeyPrefix = "quire-mark-backup-restore-accepted:";

// The new content of a destination: an extracted backup member, verified against its digest as it is
// staged, or the bytes of a restored credential key.
struct StagedRestoreFile {
  std::filesystem::path source;  // absolute
  FileDigest digest;
  friend bool operator==(const StagedRestoreFile&, const StagedRestoreFile&) = default;
};
struct RestoredCredentialKey {
  std::vector<std::uint8_t> key;  // 32 bytes
  friend bool operator==(const RestoredCredentialKey&, const RestoredCredentialKey&) = default;
};
// std::monostate: the restore removes the destination.
using RestoreFileAfter = std::variant<std::monostate, StagedRestoreFile, RestoredCredentialKey>;

struct RestoreFileOperation {
  std::string path;                  // relative to the data directory, "/"-separated
  std::optional<FileDigest> before;  // the destination's content when planned; absent: it did not exist
  RestoreFileAfter after;
  friend bool operator==(const RestoreFileOperation&, const RestoreFileOperation&) = default;
};

// A journal the passes work on: made by preparation, or rebuilt by the recovery from "ready.json".
struct PreparedRestoreFiles {
  std::filesystem::path data_dir;
  std::filesystem::path journal_dir;  // data_dir / "full-restore-v1" / journal_id
  std::string journal_id;             // lower-case hyphenated version-4 UUID
  std::vector<Entry> entries;         // in operation order; entry N has N.before and N.after
  // Made by preparation: per entry, the stamp of the N.after it verified, flushed and named (none for a
  // credential key's or an entry without content); empty in a journal the recovery rebuilt. An install
  // that finds that very file unchanged places it without reading it again.
  std::vector<std::optional<FileStamp>> verified_afters = {};
};

// The journal's folder beside the database.
std::filesystem::path restore_journal_root(const std::filesystem::path& data_dir);

// Scope: the archive member path rules ("backup/invalid-archive"), then "secret.key", "blobs/<name>" or
// "plugins/<valid plugin id>/<one or more parts>"; anything else "backup/incomplete" "Restore file is
// outside the managed restore scope".
void check_restore_file_path(std::string_view path);

// lstat(2) of the path itself, never a link's target: the error of the call, or none.
std::error_code restore_lstat(const std::filesystem::path& path, struct stat& st);

// unlinkat(2) through `fs` of every name in the folder open as `dir_fd`, up to kParallelFlushes at once on
// short-lived threads: a removal mostly waits for the file system's journal, and waits made together are
// shared (10,000 small files: 6.5 s one after another, 1.3 s eight at a time). A name already gone counts
// as removed; every name is tried even after a failure, and the answer is the first failure in name
// order, or none.
std::error_code remove_restore_names(int dir_fd, std::span<const std::string> names, FileSystem& fs);

// The folder at `dir`, opened through the seam without following a link (map_io_error on failure).
UniqueFd open_restore_dir(const std::filesystem::path& dir, FileSystem& fs);

// The path's own metadata, links never followed: false when nothing is there, true for a regular file;
// a directory or a link fails "backup/changed" "Restore path is not a regular file".
bool probe_restore_path(const std::filesystem::path& path);

// Creates the directory (not its parents) and flushes its parent; an existing owned directory is
// accepted, anything else there fails "backup/incomplete" "Restore directory is not owned". A path
// without a parent fails "backup/incomplete" "Missing restore parent".
void ensure_restore_directory(const std::filesystem::path& path, FileSystem& fs = posix_file_system());

struct RestoreDestination {
  std::filesystem::path path;  // absolute
  bool exists = false;
};
// The destination of a relative path under the data directory, every parent an owned directory ("Restore
// root is not owned", "Restore parent is not an owned directory"); missing parents are created when
// `create_parents`, else the destination reads as missing.
RestoreDestination resolve_restore_destination(const std::filesystem::path& data_dir, std::string_view relative,
                                               bool create_parents, FileSystem& fs = posix_file_system());

// The two halves of every verified copy below, for a copy that makes its destination its own way (program
// staging writes a new file in its stage folder).
//
// The source of a verified copy: `name` in the folder open as `dir` (AT_FDCWD for a path), opened through
// `fs` for reading, never through a link. Nothing there fails "backup/changed" "Restore source file
// disappeared", a link or anything but a regular file "Restore path is not a regular file", another size
// than `expected`'s "Restore file size changed"; other failures are mapped file errors.
UniqueFd open_verified_source(int dir, const char* name, const FileDigest& expected, FileSystem& fs);

// What a verified read hands on of each piece it read: the bytes, and the count read so far with them.
using VerifiedPieceSink = std::function<void(std::span<const std::uint8_t> piece, std::uint64_t total)>;
// Reads the open file `in` to its end through `fs`, 1 MiB at most at a time with `checkpoint` before each
// read, checked against `expected` on the way: more bytes than expected fail "backup/changed" "Restore
// source grew while copying" as soon as they arrive, before `piece` sees them; fewer, or another SHA-256,
// fail "Restore file content changed" at the end. What `piece` throws ends the read.
void read_verified_content(int in, const FileDigest& expected, const backup::Checkpoint& checkpoint, FileSystem& fs,
                           const VerifiedPieceSink& piece = {});

// Copies `source` over `destination` through a temporary name beside it, streaming at most 1 MiB at a
// time; the copy must have exactly `expected`'s size and SHA-256 ("Restore source file disappeared",
// "Restore file size changed", "Restore source grew while copying", "Restore file content changed").
// `checkpoint` runs before each read (the restore variant reports progress and stops on cancel; the
// recovery variant passes none). On failure the
// temporary file is removed and the destination is untouched.
void copy_restore_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                       const FileDigest& expected, const backup::Checkpoint& checkpoint,
                       FileSystem& fs = posix_file_system());

// Needs `conn` inside a write transaction. Refuses while a ready journal lacks its "true" marker; then
// writes a new journal: N.before of each destination that exists, N.after of each new content, and
// "ready.json" last. Changes nothing outside its journal directory.
PreparedRestoreFiles prepare_restore_files(sql::Connection& conn, const std::filesystem::path& data_dir,
                                           const std::vector<RestoreFileOperation>& operations,
                                           const backup::Checkpoint& checkpoint,
                                           FileSystem& fs = posix_file_system());

// Each destination gets its N.after content (that file itself by a second name, read back against its
// digest unless it is unchanged since this preparation verified it, or a verified copy where no second
// name can be made), or is removed when the entry has no after; missing
// parents are created for a content. Repeatable after an interruption.
void install_restore_files(const PreparedRestoreFiles& prepared, const backup::Checkpoint& checkpoint,
                           FileSystem& fs = posix_file_system());
// The apply's name for the install.
inline void place_restore_files(const PreparedRestoreFiles& prepared, const backup::Checkpoint& checkpoint,
                                FileSystem& fs = posix_file_system()) {
  install_restore_files(prepared, checkpoint, fs);
}

// Each destination the install changed gets its N.before back (that file itself by a second name, read
// back against its digest first), or is removed when it did not exist before; a destination that is
// N.before already, or still holds its old content, is left as it is. No byte is written, unless no
// second name can be made there and a copy takes over; no progress, no cancellation. Repeatable after an
// interruption; every folder of a destination is flushed before it returns, whatever this pass changed
// there, so that it also makes durable what an interrupted pass changed.
void roll_back_restore_files(const PreparedRestoreFiles& prepared, FileSystem& fs = posix_file_system());

// The temporary name an install or a roll back gives, beside entry `index`'s destination, to the file it
// then renames over it: ".tmp" and six letters or digits drawn from the journal id and the index. A pass
// finds the name free (a taken one fails it with EEXIST): what an interrupted pass left there is swept
// by remove_journal_temporaries before the next pass runs.
std::string journal_temp_name(std::string_view journal_id, std::size_t index);

// Removes what an interrupted install or roll back left beside each destination under its entry's
// journal_temp_name (anything there but a folder), and flushes the folders it removed from.
void remove_journal_temporaries(const PreparedRestoreFiles& journal, FileSystem& fs = posix_file_system());

}  // namespace qm::restore
