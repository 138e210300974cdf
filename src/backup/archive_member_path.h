// The two checks every producer and consumer of a backup archive applies to names and manifests: the
// member path check (length, characters, names that no file system of the supported desktops can hold,
// the namespaces a backup may fill) and the manifest check (format, bounds, digests, duplicates and
// overlaps under the full Unicode lower case), which gives the declared-member map the archive writer
// iterates and the reader empties. Pure functions of their arguments; safe on any thread.
//
// Every failure is "backup/invalid-archive" with the message of the rule that failed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_manifest.h"
#include "core/command_error.h"
#include "core/member_path_rule.h"

namespace qm::backup {

// The bounds of the member path rule (core/member_path_rule.h, which holds the rule itself).
using qm::kMaxArchiveMemberComponentBytes;
using qm::kMaxArchiveMemberPathBytes;
// Most tables a manifest may count rows of.
inline constexpr std::size_t kMaxManifestTables = 4096;
// The archive format this program writes and reads.
inline constexpr std::uint32_t kArchiveFormat = 2;

// The declared members keyed by exact path, in ascending byte order.
using DeclaredMembers = std::map<std::string, CapturedFile>;

// A refusal that concerns the member at `path`, ending with ": " and describe_backup_member of it (unless
// `name_member` is false, for a caller that names no members).
CommandError member_refusal(CommandError error, std::string_view path, bool name_member = true);

// The member path rule (archive_member_path_fault) as a refusal: "invalid archive member path" (empty, over 8,192 bytes, a backslash, a control character or text that
// is not UTF-8), "non-portable archive member path" (an empty, "." or ".." component, one over 255 bytes,
// one of "*:<>?| or a double quote, a trailing space or dot, a reserved device stem such as CON or COM1),
// "unexpected archive member namespace" (neither "secret.key", "database.sqlite" nor below "blobs/",
// "plugins/" or "bundled-plugins/"). Throws CommandError.
void check_archive_member_path(std::string_view path);
// The same rules without the bound on a component's length, for a path that is only compared and never
// becomes a file: a blob that the target's registry names, whose key may be longer than any file name.
void check_registered_member_path(std::string_view path);

// The manifest's declared members, or "unsupported backup manifest", a member path's own message,
// "duplicate member or invalid content digest", "backup is too large", "backup is missing its database
// or has an invalid credential key" or "archive member path overlaps a file". Throws CommandError. With
// `name_members` (the export's checks) a refusal that concerns one member ends with ": " and
// describe_backup_member of it.
DeclaredMembers check_archive_manifest(const BackupManifest& manifest, bool name_members = false);

// A member as the user finds it again: its path, and for a blob file the key it holds ("blobs/a%3Ab
// (blob key a:b)").
std::string describe_backup_member(std::string_view path);

// Two member paths that differ as bytes but not in their Unicode lower case, or a member and another
// member's folder that do: what makes check_archive_manifest refuse a library that an earlier build let
// hold such a pair. `first` comes before `second` in the manifest, or is the member that the folder of
// `second` meets.
struct CaseTwinMembers {
  std::string first;
  std::string second;
};
// The first such pair of the manifest's members, or nothing. Pure, like the check.
std::optional<CaseTwinMembers> find_case_twin_members(const BackupManifest& manifest);

}  // namespace qm::backup
