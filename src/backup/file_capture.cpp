#include "backup/file_capture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "backup/archive_member_path.h"
#include "backup/backup_members.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "plugins/plugin_ids.h"
#include "secrets/secret_key_file.h"

namespace qm::backup {
namespace {

constexpr std::string_view kBundledArea = "bundled-plugins";
constexpr int kSourceOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;

CommandError capture_refused(std::string_view message) { return CommandError::backup_incomplete(std::string(message)); }
CommandError capture_changed(std::string_view message) { return CommandError::backup_changed(std::string(message)); }

// A refusal that concerns one item, which an export run names.
CommandError named(const FileCapture& capture, CommandError error, std::string_view item) {
  return capture.for_export ? naming_item(std::move(error), item) : std::move(error);
}

// Whether `root`/`name` exists (links not followed); any failure but "not found" is thrown.
bool area_exists(const std::filesystem::path& root, std::string_view name) {
  const std::filesystem::path path = root / std::string(name);
  return stat_if_present(AT_FDCWD, path.c_str()).has_value();
}

// Opens the directory a resolution reached, refusing a link that took its place meanwhile.
UniqueFd open_resolved_directory(const ResolvedMember& dir) {
  return open_directory(dir.parent.get(), dir.leaf.c_str(), /*follow=*/false);
}

UniqueFd open_resolved_file(FileSystem& fs, const ResolvedMember& file) {
  UniqueFd fd;
  if (const std::error_code ec = fs.open(file.parent.get(), file.leaf.c_str(), kSourceOpenFlags, 0, fd)) {
    throw map_io_error(ec);
  }
  return fd;
}

// The copy of `path` below the destination root: missing parents made (0700), the file created new
// (0600), never an existing one.
UniqueFd create_destination_file(const FileCapture& capture, std::string_view path) {
  FileSystem& fs = *capture.file_system;
  const std::vector<std::string_view> names = backup_member_components(path);
  UniqueFd dir = open_directory(AT_FDCWD, capture.destination_root.c_str(), /*follow=*/true);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    if (const std::error_code ec = make_private_directory(dir.get(), name.c_str(), fs);
        ec && ec != std::errc::file_exists) {
      throw map_io_error(ec);
    }
    dir = open_directory(dir.get(), name.c_str(), /*follow=*/false);
  }
  UniqueFd out;
  const std::string leaf(names.back());
  if (const std::error_code ec = fs.open(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, out)) {
    throw map_io_error(ec);
  }
  return out;
}

// Copies are flushed in bursts of this many, a burst once as many newer copies are written behind it.
// A flush commits the file system's journal, which then holds the metadata of every copy made before it:
// the flushes of one burst, with no file created between them, share that commit, where flushing one
// copy after each new one would pay a commit per file. The burst's own writeback started when each copy
// was written and had the next burst's copying to finish, so the flushes rarely wait for data. At most
// twice this many copies are open at once.
constexpr std::size_t kFlushBurst = 64;

void flush_oldest_copies(FileCapture& capture, std::size_t count) {
  for (; count > 0 && !capture.unflushed.empty(); --count) {
    UniqueFd fd = std::move(capture.unflushed.front());
    capture.unflushed.pop_front();
    if (const std::error_code ec = capture.file_system->fsync(fd.get())) throw map_io_error(ec);
    if (fd.close() != 0) throw map_io_error(last_system_error());
  }
}

}  // namespace

void capture_installed_plugins(FileCapture& capture, std::string_view area) {
  if (area == kBundledArea && capture.program_source) {
    for (const std::string& id : list_bundled_programs(*capture.program_source, capture.checkpoint)) {
      pass_checkpoint(capture.checkpoint);
      capture_plugin_manifest(capture, area, id);
    }
    return;
  }
  if (!area_exists(capture.source_root, area)) return;
  const ResolvedMember dir = resolve_backup_member(capture.source_root, area);
  for (const ListedEntry& entry : list_capture_directory(capture, open_resolved_directory(dir))) {
    pass_checkpoint(capture.checkpoint);
    // A name that is not UTF-8 is named by the folder that holds it.
    if (!is_valid_utf8(entry.name)) throw named(capture, capture_refused("non-UTF8 plugin directory"), area);
    if (entry.name.empty()) throw named(capture, capture_refused("invalid installed plugin directory"), area);
    // The plugin host keeps its own entries (".candidates", ".rollback") beside the plugins.
    if (entry.name.starts_with('.')) continue;
    if (!plugins::is_valid_plugin_id(entry.name) || entry.kind != EntryKind::directory) {
      throw named(capture, capture_refused("invalid installed plugin directory"),
                  std::string(area) + "/" + entry.name);
    }
    capture_plugin_manifest(capture, area, entry.name);
  }
}

namespace {

// The manifest of the plugin tree `plugin`, read whole and checked to name the plugin `id`; its
// refusals name nothing (capture_plugin_manifest names the tree).
void check_plugin_manifest(FileCapture& capture, const std::string& plugin, std::string_view id) {
  const ResolvedMember manifest =
      resolve_bundled_plugin_path(capture.source_root, capture.program_source, plugin + "/manifest.json");
  // A link, a directory or a special file in the manifest's place is refused like an oversized one.
  if (!S_ISREG(manifest.st.st_mode) || static_cast<std::uint64_t>(manifest.st.st_size) > kMaxPluginManifestBytes) {
    throw capture_refused("installed plugin manifest is too large");
  }
  FileSystem& fs = *capture.file_system;
  const UniqueFd fd = open_resolved_file(fs, manifest);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw map_io_error(last_system_error());
  if (!S_ISREG(st.st_mode)) throw capture_refused("installed plugin manifest is too large");
  // One byte past the bound shows a manifest that grew after its size was read.
  std::string text(kMaxPluginManifestBytes + 1, '\0');
  std::size_t got = 0;
  if (const std::error_code ec = fs.read(fd.get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), got)) {
    throw map_io_error(ec);
  }
  if (got > kMaxPluginManifestBytes) throw capture_changed("plugin manifest grew during capture");
  text.resize(got);
  nlohmann::json value;
  try {
    value = json::parse_json(text);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
  const auto member = value.is_object() ? value.find("id") : value.end();
  if (!value.is_object() || member == value.end() || !member->is_string() ||
      member->get_ref<const std::string&>() != id) {
    throw capture_refused("installed plugin identity mismatch");
  }
}

}  // namespace

void capture_plugin_manifest(FileCapture& capture, std::string_view area, std::string_view id) {
  const std::string plugin = std::string(area) + "/" + std::string(id);
  try {
    check_plugin_manifest(capture, plugin, id);
  } catch (CommandError& e) {
    throw named(capture, std::move(e), plugin);
  }
  capture_plugin_tree(capture, plugin, 0);
}

void capture_plugin_tree(FileCapture& capture, const std::string& directory, int depth) {
  if (depth > kMaxPluginTreeDepth) throw named(capture, capture_refused("plugin tree exceeds backup depth limit"), directory);
  const ResolvedMember dir = resolve_bundled_plugin_path(capture.source_root, capture.program_source, directory);
  for (const ListedEntry& entry : list_capture_directory(capture, open_resolved_directory(dir))) {
    pass_checkpoint(capture.checkpoint);
    if (!is_valid_utf8(entry.name)) throw named(capture, capture_refused("non-UTF8 plugin file"), directory);
    const std::string child = directory + "/" + entry.name;
    switch (entry.kind) {
      case EntryKind::link:
      case EntryKind::special: throw named(capture, capture_refused("non-regular plugin file"), child);
      case EntryKind::directory: capture_plugin_tree(capture, child, depth + 1); break;
      case EntryKind::regular: capture_backup_member(capture, child, false, std::nullopt, std::nullopt); break;
    }
  }
}

void capture_managed_blobs(FileCapture& capture) {
  if (!area_exists(capture.source_root, "blobs")) return;
  const ResolvedMember dir = resolve_backup_member(capture.source_root, "blobs");
  for (const ListedEntry& entry : list_capture_directory(capture, open_resolved_directory(dir))) {
    pass_checkpoint(capture.checkpoint);
    if (entry.kind != EntryKind::regular) throw capture_refused("non-regular managed blob");
    if (!is_valid_utf8(entry.name)) throw capture_refused("non-UTF8 managed blob");
    capture_backup_member(capture, "blobs/" + entry.name, false, std::nullopt, std::nullopt);
  }
}

namespace {

// The copy of one member, its checks and its record (capture_backup_member, whose refusals these are).
// `checkpoint_failed` tells a failure of the run's checkpoint (a cancel, a progress report) from one
// of the member.
void capture_member(FileCapture& capture, const std::string& path, bool in_destination,
                    std::optional<std::uint64_t> expected_size, std::optional<std::string_view> expected_digest,
                    bool& checkpoint_failed) {
  if (capture.members.size() >= kMaxBackupMembers || capture.members.contains(path)) {
    throw capture_refused("too many or duplicate backup members");
  }
  ResolvedMember source;
  try {
    source = in_destination ? resolve_backup_member(capture.destination_root, path)
                            : resolve_bundled_plugin_path(capture.source_root, capture.program_source, path);
  } catch (CommandError& e) {
    throw rewrap_app_error(error_code::backup_incomplete, "backup source unavailable", std::move(e));
  }
  // Directories, links and special files are refused before anything opens them.
  if (!S_ISREG(source.st.st_mode)) throw capture_refused("backup source is not a regular file");
  FileSystem& fs = *capture.file_system;
  const UniqueFd in = open_resolved_file(fs, source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw map_io_error(last_system_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || (expected_size && *expected_size != size)) {
    throw capture_changed("backup source size differs from registry");
  }
  if (capture.captured_bytes > kMaxBackupBytes || size > kMaxBackupBytes - capture.captured_bytes) {
    throw capture_refused("backup exceeds the native 512 GiB capture limit");
  }
  UniqueFd out;
  if (capture.copy && !in_destination) out = create_destination_file(capture, path);

  Sha256 digest;
  const FileReadBuffer storage(size, kCaptureReadSize);
  const std::span<std::uint8_t> buffer = storage.span();
  std::uint64_t copied = 0;
  for (;;) {
    checkpoint_failed = true;
    pass_checkpoint(capture.checkpoint);
    checkpoint_failed = false;
    std::size_t got = 0;
    if (const std::error_code ec = fs.read(in.get(), buffer, got)) throw map_io_error(ec);
    if (got == 0) break;
    if (got > kMaxBackupBytes - capture.captured_bytes) {
      throw capture_refused("backup exceeds the native 512 GiB capture limit");
    }
    capture.captured_bytes += got;
    const std::span<const std::uint8_t> bytes = buffer.first(got);
    digest.update(bytes);
    copied += got;
    if (out.get() >= 0) {
      if (const std::error_code ec = fs.write(out.get(), bytes)) throw map_io_error(ec);
    }
  }
  std::string sha256 = digest.finish_hex();
  if (copied != size || (expected_digest && *expected_digest != sha256)) {
    throw capture_changed("backup source changed or failed content verification");
  }
  if (out.get() >= 0) {
    // Only a hint that starts the writeback; the flush that waits for it comes later (`unflushed`).
    ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    capture.unflushed.push_back(std::move(out));
  }
  capture.members.emplace(path, CapturedFile{path, size, std::move(sha256)});
}

}  // namespace

void capture_backup_member(FileCapture& capture, const std::string& path, bool in_destination,
                           std::optional<std::uint64_t> expected_size, std::optional<std::string_view> expected_digest,
                           std::string_view item) {
  if (item.empty()) item = path;
  bool checkpoint_failed = false;
  try {
    if (capture.for_export) check_archive_member_path(path);
    capture_member(capture, path, in_destination, expected_size, expected_digest, checkpoint_failed);
  } catch (CommandError& e) {
    // Every failure of the member ends with it in an export: a refusal, and the file system's error of a
    // source that does not open or read. A cancel or a failed progress report is the run's.
    if (checkpoint_failed) throw;
    throw named(capture, std::move(e), item);
  }
  // The flushes concern the copies written before this one.
  if (capture.unflushed.size() >= 2 * kFlushBurst) flush_oldest_copies(capture, kFlushBurst);
}

bool capture_key_file_if_present(FileCapture& capture, const std::filesystem::path& root) {
  const std::filesystem::path key = root / secrets::kSecretKeyFileName;
  if (!stat_if_present(AT_FDCWD, key.c_str())) return false;
  capture_backup_member(capture, std::string(secrets::kSecretKeyFileName), false, 32, std::nullopt);
  return true;
}

std::vector<ListedEntry> list_capture_directory(FileCapture& capture, UniqueFd dir) {
  DirectoryReader listing(std::move(dir));
  const std::uint64_t remaining =
      capture.listed_entries >= kMaxListedEntries ? 0 : kMaxListedEntries - capture.listed_entries;
  std::vector<ListedEntry> entries;
  // One entry past the budget is enough to know that the run passes it.
  while (entries.size() < remaining + 1) {
    std::optional<ListedEntry> entry = listing.next();
    if (!entry) break;
    entries.push_back(std::move(*entry));
  }
  capture.listed_entries += entries.size();
  if (capture.listed_entries > kMaxListedEntries) throw capture_refused("too many plugin tree entries");
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

std::vector<CapturedFile> collect_captured_files(FileCapture& capture) {
  flush_oldest_copies(capture, capture.unflushed.size());
  std::vector<CapturedFile> files;
  files.reserve(capture.members.size());
  for (auto& [path, file] : capture.members) files.push_back(std::move(file));
  capture.members.clear();
  return files;
}

}  // namespace qm::backup
