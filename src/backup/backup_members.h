// Backup member paths on disk: a member path ("secret.key", "blobs/…", "plugins/<id>/…",
// "bundled-plugins/<id>/…") resolved under a root without leaving it and without passing through a
// link, and the re-verification of a captured or staged file against the size and SHA-256 recorded for
// it. The capture resolves every live file it reads this way; the restore checks every staged member
// again before it compares, reviews or applies it.
//
// Resolution walks the components relative to opened directories (openat, fstatat without following
// links), so a component that turns into a link while the walk runs cannot redirect it. Nothing is
// written; no lock. Failures throw CommandError: "backup/incomplete" for a name or a link the rules
// refuse, "backup/changed" for a file that is not what was recorded, the checkpoint's own error, or the
// mapped file-system error.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_manifest.h"
#include "backup/bundled_programs.h"
#include "backup/capture_checkpoint.h"
#include "core/files.h"
#include "core/file_system.h"
#include "core/unique_fd.h"

namespace qm::backup {

// A member resolved on disk: the directory that holds its last component, open, and that component's own
// metadata (links not followed). Opening `leaf` relative to `parent` reaches the file the checks saw.
struct ResolvedMember {
  std::filesystem::path path;  // the root joined with the member's components
  UniqueFd parent;
  std::string leaf;
  struct stat st {};
};

// The plain names of a member path: "backup/incomplete" "invalid backup member path" for an empty path, a backslash, a leading "/", a
// leading drive letter and colon, ".." anywhere or "." first (a later "." and repeated or trailing "/"
// are passed over); then every component must exist ("fs/not-found" otherwise) and none may be a link
// ("backup/incomplete" "symlinks cannot be captured as owned backup files"). The root itself is not
// examined.
std::vector<std::string_view> backup_member_components(std::string_view member_path);
ResolvedMember resolve_backup_member(const std::filesystem::path& root, std::string_view member_path);
std::filesystem::path check_backup_member_path(const std::filesystem::path& root, std::string_view member_path);

// With a source, a path below "bundled-plugins/" is the program id and the rest, resolved under the
// program's directory after check_bundled_program_dir ("bundled-plugins/<id>" alone is that directory; an
// empty rest after the "/" is "invalid backup member path"); anything else, and everything without a
// source, resolves under `root`.
ResolvedMember resolve_bundled_plugin_path(const std::filesystem::path& root,
                                           const std::optional<BundledProgramSource>& source,
                                           std::string_view member_path);
std::filesystem::path split_bundled_plugin_path(const std::filesystem::path& root,
                                                const std::optional<BundledProgramSource>& source,
                                                std::string_view member_path);

// Reads the member's file at the resolved path once, in 1 MiB reads with the checkpoint before each (the
// last, empty read included), and checks it: "backup member is not a regular file" (a directory, a link
// or a special file, never opened), "backup member size changed" (the opened file is not regular or has
// another size), "backup member grew during verification" (as soon as more bytes than recorded have been
// read), "backup member content changed" (fewer bytes at the end, or another digest; a recorded digest
// in upper case never matches). All "backup/changed". Reads go through `fs`.
void verify_backup_member_at(const std::filesystem::path& path, const CapturedFile& member, const Checkpoint& checkpoint,
                             FileSystem& fs = posix_file_system());
// resolve_backup_member of the member's path under `root` (its errors unchanged), then the same checks on
// the file it reaches.
void verify_backup_member(const std::filesystem::path& root, const CapturedFile& member, const Checkpoint& checkpoint,
                          FileSystem& fs = posix_file_system());

// How long before a check a file must have last changed for its stamp to stand for its bytes: a write
// within the same tick of the file system's clock as the change before it leaves the times as they were,
// and some file systems keep whole seconds only.
inline constexpr std::chrono::nanoseconds kSettledFileAge = std::chrono::seconds(2);

// verify_backup_member that answers the stamp of the file it checked, when the file had last changed at
// least `settled` before the check; none when it changed later. When `verified` is the stamp of an
// earlier passing check of the same member and the file now open still shows it, the bytes are not read
// again (the checkpoint runs once instead); anything else is checked in full. The resolution and the
// regular-file and size checks run every time.
std::optional<FileStamp> verify_backup_member_stamped(const std::filesystem::path& root, const CapturedFile& member,
                                                      const Checkpoint& checkpoint, const FileStamp* verified,
                                                      FileSystem& fs = posix_file_system(),
                                                      std::chrono::nanoseconds settled = kSettledFileAge);

}  // namespace qm::backup
