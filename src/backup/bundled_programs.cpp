/*
 * Names the program directories under a bundled root in two ways. The strict listing throws at the
 * first entry it refuses and returns sorted ids, passing each candidate through the directory
 * check that can also be called for a single id. The lenient scan skips entries without a usable
 * manifest and returns names in listing order.
 */
#include "backup/bundled_programs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/command_error.h"
#include "core/file_system.h"
#include "core/utf8.h"
#include "plugins/embedded_plugins.h"
#include "plugins/plugin_ids.h"

namespace qm::backup {
namespace {

CommandError not_owned_program(std::string_view message) { return CommandError::backup_incomplete(std::string(message)); }

bool is_owned_directory(const struct stat& st) { return entry_kind(st.st_mode) == EntryKind::directory; }

}  // namespace

std::vector<std::string> list_bundled_programs(const BundledProgramSource& source, const Checkpoint& checkpoint) {
  pass_checkpoint(checkpoint);
  // A missing root is an empty one, unless the shipped programs must be there.
  const std::optional<struct stat> root_st = source.require_shipped ? stat_no_follow(AT_FDCWD, source.root.c_str())
                                                                    : stat_if_present(AT_FDCWD, source.root.c_str());
  if (!root_st) return {};
  if (!is_owned_directory(*root_st)) throw not_owned_program("bundled program root is not owned");

  DirectoryReader listing(open_directory(AT_FDCWD, source.root.c_str(), /*follow=*/false));
  std::vector<std::string> ids;
  std::size_t taken = 0;  // entries taken before this one
  while (std::optional<ListedEntry> entry = listing.next()) {
    pass_checkpoint(checkpoint);
    // Bounded before the entry is looked at, so a root of any size costs at most this many entries.
    if (taken++ >= kMaxBundledEntries) throw not_owned_program("too many bundled directory entries");
    if (!is_valid_utf8(entry->name)) throw not_owned_program("non-UTF8 bundled directory");
    // Comes after the UTF-8 test, so a dot name with invalid bytes still fails the listing.
    if (entry->name.starts_with('.')) continue;
    // Must precede the directory test below, which would silently skip a link instead of refusing
    // it.
    if (entry->kind == EntryKind::link) throw not_owned_program("bundled source contains a directory link");
    if (entry->kind != EntryKind::directory) continue;
    if (!plugins::is_valid_plugin_id(entry->name)) throw not_owned_program("invalid bundled program directory");
    const std::filesystem::path dir = check_bundled_program_dir(source, entry->name);
    // Not following links lets a linked manifest show up as a link and be refused, whatever it
    // points to.
    const struct stat manifest = stat_no_follow(AT_FDCWD, (dir / "manifest.json").c_str());
    const EntryKind kind = entry_kind(manifest.st_mode);
    if (kind == EntryKind::directory || kind == EntryKind::link) {
      throw not_owned_program("bundled program manifest is not a regular file");
    }
    if (ids.size() >= kMaxBundledPrograms) throw not_owned_program("too many bundled programs");
    ids.push_back(std::move(entry->name));
  }
  // The binary search below needs this order, and it makes the result independent of the listing
  // order.
  std::sort(ids.begin(), ids.end());
  if (source.require_shipped) {
    for (const plugins::EmbeddedPlugin& shipped : plugins::embedded_bundled_plugins()) {
      if (!std::binary_search(ids.begin(), ids.end(), shipped.id)) {
        throw not_owned_program("a shipped runtime plugin is missing");
      }
    }
  }
  return ids;
}

std::filesystem::path check_bundled_program_dir(const BundledProgramSource& source, std::string_view id) {
  // Tested before the join, because `operator/` drops the root when the right side is absolute:
  // "/a" / "/b" gives "/b".
  if (!plugins::is_valid_plugin_id(id)) throw not_owned_program("invalid bundled program identity");
  const std::filesystem::path dir = source.root / std::string(id);
  // The root needs its own test, since a stat of `dir` resolves links in the components before the
  // last.
  for (const std::filesystem::path* path : {&source.root, &dir}) {
    if (!is_owned_directory(stat_no_follow(AT_FDCWD, path->c_str()))) {
      throw not_owned_program("bundled program directory is not owned");
    }
  }
  return dir;
}

std::vector<std::string> scan_bundled_programs(const std::filesystem::path& root) {
  std::vector<std::string> names;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  try {
    DirectoryReader listing{UniqueFd(fd)};
    while (auto entry = listing.next()) {
      if (auto name = check_bundled_manifest_entry(root, *entry)) names.push_back(std::move(*name));
    }
  } catch (const CommandError&) {
    // An unreadable listing or entry ends the scan with what it found; the scan reports nothing.
  }
  return names;
}

std::optional<std::string> check_bundled_manifest_entry(const std::filesystem::path& root, const ListedEntry& entry) {
  struct stat st {};
  const std::filesystem::path manifest = root / entry.name / "manifest.json";
  // `stat` follows links, so a linked manifest counts here, unlike in the strict listing. A plain
  // file as entry needs no test of its own: a path through it makes `stat` fail.
  if (::stat(manifest.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return utf8_lossy(entry.name);
}

}  // namespace qm::backup
