// The shipped program trees as a backup sees them: the program root ("bundled-plugins", where the plugin
// host writes the shipped plugins) and the checks that it and every program directory in it are the
// application's own — real directories, plugin-id names, a manifest in each, bounded counts and, where
// the caller demands it, every shipped plugin present. The capture and the restore inventory visit the
// listed programs under "bundled-plugins/<id>". Also the plugin list's lenient scan of the same root.
//
// Only metadata is read; nothing is written. No lock; a listing runs on its caller's thread and calls the
// caller's checkpoint once before the root is read and once per entry. Failures are "backup/incomplete"
// with the messages below, the checkpoint's own error, or the mapped file-system error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/capture_checkpoint.h"
#include "core/directory_listing.h"

namespace qm::backup {

struct BundledProgramSource {
  std::filesystem::path root;  // the program root
  bool require_shipped = false;  // every shipped plugin must have its directory there
};

// Entries one listing of the root may take, and programs it may list.
inline constexpr std::size_t kMaxBundledEntries = 100'000;
inline constexpr std::size_t kMaxBundledPrograms = 10'000;

// The program ids of the root in ascending byte order. A missing root is the empty list unless shipped
// plugins are required (then its "fs/not-found"). Failures: "bundled program root is not owned", "too
// many bundled directory entries", "non-UTF8 bundled directory" (any entry, hidden ones too), "bundled
// source contains a directory link" (a link that is not hidden, whatever it points to), "invalid bundled
// program directory", the errors of check_bundled_program_dir, "bundled program manifest is not a regular
// file", "too many bundled programs", "a shipped runtime plugin is missing". Hidden entries and plain
// files are passed over.
std::vector<std::string> list_bundled_programs(const BundledProgramSource& source, const Checkpoint& checkpoint);

// root/id after "invalid bundled program identity" (an id that breaks the plugin id rule) and "bundled
// program directory is not owned" (the root or the program directory is not a directory, or a link).
std::filesystem::path check_bundled_program_dir(const BundledProgramSource& source, std::string_view id);

// The names of the root's entries that hold a "manifest.json" that is not a directory (links followed),
// in listing order, invalid UTF-8 replaced by U+FFFD. Never fails: an unreadable root gives nothing.
std::vector<std::string> scan_bundled_programs(const std::filesystem::path& root);
// One entry of that scan: its name, or nothing.
std::optional<std::string> check_bundled_manifest_entry(const std::filesystem::path& root, const ListedEntry& entry);

}  // namespace qm::backup
