// The file steps of the plugin host on whole trees — create a folder with its parents, copy a tree,
// remove a tree, rename, flush a folder — made through the file-system seam (core/file_system.h), so
// that a test can fail any one of them and check that an install, a switch, a rollback or an update
// journal step leaves the old or the new state. Also the bounds of a staged candidate, which the copy
// of a picked folder, the extraction of an archive and the writing of a payload all keep.
//
// Failures are error codes (the errno of the failed call) or, for the copy, plain texts (the plugin
// commands answer them as such). No locks: the callers serialise what must be serialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/file_system.h"

namespace qm::plugins {

// ---- bounds of a candidate -----------------------------------------------------------------------------

// A candidate holds at most this many bytes in all (the order of a plugin's asset quota), this many
// files, this many bytes in one file, and folders this many levels deep. A picked folder, archive or
// payload over any of them is refused before more than the bound is written. The depth is the one the
// backup walks a plugin tree to (backup/file_capture.h takes it from here), so that no tree deeper than
// the backup takes is installed.
inline constexpr std::uint64_t kCandidateMaxBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kCandidateMaxFiles = 20'000;
inline constexpr std::uint64_t kCandidateMaxFileBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kCandidateMaxDepth = 32;

// "plugin candidate exceeds 512 MiB", "plugin candidate exceeds 20000 files", "plugin file exceeds
// 64 MiB: <path>" and "plugin folder depth exceeds 32: <path>".
std::string candidate_too_large_text();
std::string candidate_too_many_files_text();
std::string candidate_file_too_large_text(std::string_view path);
std::string candidate_too_deep_text(std::string_view path);

// "plugin paths differ only in letter case: <first> and <second>".
std::string candidate_case_twins_text(std::string_view first, std::string_view second);

// "<rule's message>: <path>" (the path's bytes that are not UTF-8 shown as U+FFFD) for a file at the
// '/'-separated `path` inside a plugin's folder whose member path the backup archive would refuse (the
// archive's own rule, core/member_path_rule.h): a name with one of "*:<>?| or a double quote, a trailing
// space or dot, a reserved device stem (CON, AUX, LPT¹ …), a control character, or text that is not
// UTF-8. Nothing for a path the archive takes, whatever plugin id the folder has.
std::optional<std::string> unportable_plugin_path_text(std::string_view path);

// What one staging has written so far, checked against the bounds above and against two rules of names
// before each file is written or folder made: a file's path must be one the backup archive takes
// (unportable_plugin_path_text), and so must a folder's, an empty one included (the same rule and text,
// the folder's path named), and no file or folder of the tree may differ from another only in letter
// case (their bytes differ, their Unicode lower-case forms do not). A file system that folds case would
// make them one, and the backup refuses such a pair. The same path twice is left to the staging's own
// rule. An unbounded budget keeps the rules of names alone, for trees staged within the bounds before.
class CandidateBudget {
 public:
  explicit CandidateBudget(bool bounded = true) : bounded_(bounded) {}
  // Admits one more file of `size` bytes at the '/'-separated `path`, with the folders above it, or
  // answers the refusal. A case twin names the earlier path that brought the other name first.
  std::optional<std::string> admit_file(std::uint64_t size, std::string_view path);
  // Admits a folder the staging makes at `path` (an empty one included), with the folders above it, to
  // the same rule of names; it counts toward no bound.
  std::optional<std::string> admit_folder(std::string_view path);
  // Admits a folder `depth` levels below the candidate's root (1 for a folder at the root).
  static std::optional<std::string> admit_depth(std::size_t depth, std::string_view path);

 private:
  // Each folder from the top down to `folder` itself, not yet admitted, brought by `path`.
  std::optional<std::string> admit_folders(std::string_view folder, std::string_view path);
  std::optional<std::string> admit_name(std::string_view name, std::string_view path);

  // A file's or folder's path inside the tree as first admitted, and the path that brought it.
  struct AdmittedName {
    std::string name;
    std::string path;
  };

  bool bounded_;
  std::uint64_t bytes_ = 0;
  std::uint64_t files_ = 0;
  std::unordered_map<std::string, AdmittedName> names_;  // by lower-case form
  std::unordered_set<std::string> folders_;              // the folders admitted, as bytes
};

// "not a regular file: <path>": a FIFO, socket or device in a tree being copied.
std::string not_a_regular_file_text(const std::filesystem::path& path);

// ---- tree steps ----------------------------------------------------------------------------------------

// Whether the path's own entry (a link is not followed) exists; an entry whose metadata cannot be read
// counts as absent.
bool tree_entry_exists(const std::filesystem::path& path);

// Creates `path` and every missing parent, each made as make_private_directory makes it (0700 whatever
// the umask); an existing folder, or a link to one, is fine. Something else in the way is ENOTDIR.
std::error_code make_tree_directories(FileSystem& disk, const std::filesystem::path& path);

// Removes `path` with everything below it; a link is removed, never followed; a missing path is no
// error. Stops at the first failure, leaving what was not removed yet.
std::error_code remove_tree_through(FileSystem& disk, const std::filesystem::path& path);

// rename(2) of one path onto another.
std::error_code rename_tree(FileSystem& disk, const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder, so that the names created, renamed or removed in it survive a crash.
std::error_code sync_tree_directory(FileSystem& disk, const std::filesystem::path& dir);

struct TreeCopyOptions {
  // The bounds of a candidate; null copies without bounds (trees that were staged within them).
  CandidateBudget* budget = nullptr;
  // Every copied file is flushed, and every folder of the copy once its entries are in, so that the copy
  // is whole on disk before a rename of its root (whose folder the caller flushes) relies on it.
  bool durable = false;
  // The walk alone: every entry the copy would make is admitted to the budget, nothing is written, and
  // `to` is not used.
  bool admit_only = false;
  // Names beginning with '.' are walked too, as the backup walks an installed tree.
  bool hidden = false;
};

// Copies the tree `from` into `to` (created with its parents): names beginning with '.' are skipped at
// every depth (unless `hidden`), links are neither copied nor followed, a FIFO, socket or device is refused by name, and
// files replace files of the same name keeping their permission bits. Not atomic: a failure leaves what
// was copied, and the caller removes the destination. Failures are the I/O error's text. A durable copy
// flushes its files together, a bounded number at a time.
std::expected<void, std::string> copy_tree(FileSystem& disk, const std::filesystem::path& from,
                                           const std::filesystem::path& to, const TreeCopyOptions& options = {});

// The refusal of the first file or folder of the tree at `dir`, hidden names included (the backup takes
// them), that breaks a rule of names of CandidateBudget (the bounds left out), or of the walk itself;
// nothing when every name keeps them. Writes nothing: the check a tree passes before it enters the plugins' folder.
std::optional<std::string> refuse_unportable_plugin_tree(FileSystem& disk, const std::filesystem::path& dir);

}  // namespace qm::plugins
