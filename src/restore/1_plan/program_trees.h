// The plugin program trees of a restore plan: a member map (the staged backup's members, or the live
// inventory's files) grouped into trees ("plugins/<id>" and "bundled-plugins/<id>"), each tree's
// manifest checked (its size, that it is still the planned file, UTF-8, its storage schema version, that
// it names its own directory) and the tree named by its program-tree digest. Also the checked read of one
// planned manifest that the program review and the later program steps make.
//
// Only reads files; no database, no lock. Runs on the planning task's thread; the checkpoint (the
// caller's progress phase) runs once per grouped member, once per tree, once per digested member and
// inside the member verification, and throws to stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_manifest.h"
#include "backup/bundled_programs.h"
#include "backup/capture_checkpoint.h"
#include "backup/file_capture.h"
#include "core/command_error.h"
#include "restore/base/planned_restore.h"

namespace qm::restore {

// The manifest size bound of the capture; a read takes one byte more so that a file that grew is seen.
using backup::kMaxPluginManifestBytes;
// The tag (with its zero byte) that opens a program-tree digest.
inline constexpr std::string_view kProgramTreeDigestTag{"quiremark.backup.program-tree.v1\0", 33};
// "backup/incomplete" "invalid plugin storage version": a schema version, declared by a manifest or
// stored with a plugin's data, that json::version_number / db::parse_stored_schema_version refuses.
CommandError invalid_plugin_storage_version_error();

using MemberMap = std::map<std::string, backup::CapturedFile, std::less<>>;

// The tree root a member path belongs to ("plugins/reader" for "plugins/reader/main.js"), or none for a
// member outside "plugins/" and "bundled-plugins/".
std::optional<std::string> plugin_tree_root(std::string_view member_path);

// The program-tree digest of the members of `root`, in path order: the tag, then per member the length
// of its path below the root (64-bit little-endian), that path, its size (64-bit little-endian) and its
// 64 hex digits. `members` must all lie below `root`.
std::string program_tree_digest(std::string_view root, const MemberMap& members, const backup::Checkpoint& checkpoint);

// Reads the planned manifest `manifest` under `root` (a path below "bundled-plugins/" under `shipped`
// when given) and proves it is still the planned file. Throws "backup/incomplete" "plugin manifest
// exceeds limit" (planned above 1 MiB), the member resolution's and verification's errors, "backup/changed"
// "plugin manifest changed during planning" (the bytes read differ in length or SHA-256),
// "backup/incomplete" "plugin manifest is not UTF-8", or the mapped file error.
std::string read_plugin_manifest_checked(const std::filesystem::path& root,
                                         const std::optional<backup::BundledProgramSource>& shipped,
                                         const backup::CapturedFile& manifest, const backup::Checkpoint& checkpoint);

// Every plugin tree of `members` with its checked manifest and digest, by root. Besides the manifest
// read's errors: "backup/incomplete" "invalid plugin tree manifest" (no manifest, one planned above 1 MiB,
// or a member where a tree's directory belongs), "internal" with the parser's text for a manifest that is
// no JSON, "backup/incomplete" "invalid plugin storage version" and "plugin tree identity mismatch".
std::map<std::string, ProgramTreeSummary> check_plugin_tree_manifests(
    const std::filesystem::path& root, const MemberMap& members,
    const std::optional<backup::BundledProgramSource>& shipped, const backup::Checkpoint& checkpoint);

// The comparison of the two sides' trees, root by root in byte order (a checkpoint per root).
std::vector<ProgramTreeComparison> compare_program_trees(const std::map<std::string, ProgramTreeSummary>& source,
                                                         const std::map<std::string, ProgramTreeSummary>& target,
                                                         const backup::Checkpoint& checkpoint);

}  // namespace qm::restore
