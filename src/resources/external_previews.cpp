#include "resources/external_previews.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "core/ascii.h"
#include "core/files.h"
#include "core/log.h"
#include "core/random.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "json/decode.h"
#include "resources/confined_paths.h"
#include "resources/resource_errors.h"

namespace qm::resources {

namespace {

constexpr std::string_view kPreviewDirPrefix = "preview-";
constexpr std::size_t kPreviewDirRandomChars = 6;

// The extensions opening in another application accepts, kept as the JSON text list it ships as.
constexpr std::string_view kExtensionListJson =
    R"(["epub","pdf","txt","fb2","mobi","azw","azw3","cbz","cbr","png","jpg","jpeg","webp","gif","bmp","avif",)"
    R"("heic","mp3","m4a","wav","ogg","flac","mp4","m4v","webm","mov","rtf","docx","odt","xlsx","ods","pptx",)"
    R"("odp","prc","kf8","fbz","zip","html","htm"])"
    "\r\n";

CommandError invalid_filename() { return resource_invalid_target("Invalid external resource filename"); }

// Removes a preview folder with what it holds; a folder already gone counts as removed. A failure is
// logged and answers false, never thrown.
bool remove_preview_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return true;
  log::warn(kExternalPreviewsTarget, "External resource cleanup pending: {}", map_io_error(ec).display());
  return false;
}

std::uint64_t live_bytes(const PreviewTable& table) {
  std::uint64_t total = 0;
  for (const auto& [id, entry] : table.entries) total += entry.size;
  return total;
}

// A new folder in the root under a name never used before; its name and an open descriptor on it.
std::pair<std::string, UniqueFd> make_preview_dir(FileSystem& fs, int root) {
  for (;;) {
    std::string name = std::string(kPreviewDirPrefix) + random_alphanumeric(kPreviewDirRandomChars);
    if (auto ec = make_private_directory(root, name.c_str(), fs)) {
      if (ec.value() == EEXIST) continue;
      throw map_io_error(ec);
    }
    UniqueFd dir;
    if (auto ec = fs.open(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, dir)) {
      ::unlinkat(root, name.c_str(), AT_REMOVEDIR);
      throw map_io_error(ec);
    }
    return {std::move(name), std::move(dir)};
  }
}

// Copies the `size` bytes `source` had when it was checked, and whatever it has grown by since up to
// `allowance` + 1 bytes in all, into `filename` of the open folder `dir`; flushes and closes the copy.
// The count copied.
std::uint64_t write_preview_copy(FileSystem& fs, int dir, std::string_view filename, int source, std::uint64_t size,
                                 std::uint64_t allowance) {
  const std::string name(filename);
  UniqueFd copy;
  if (auto ec = fs.open(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, copy))
    throw map_io_error(ec);
  // From the start of the resource, whatever its shared file position says.
  if (auto ec = fs.write_from(copy.get(), source, 0, size)) throw map_io_error(ec);
  std::uint64_t grown = 0;
  if (auto ec = copy_file_bytes(source, size, copy.get(), size, allowance + 1 - size, grown)) throw map_io_error(ec);
  const std::uint64_t copied = size + grown;
  if (copied > allowance) throw resource_quota_exceeded();
  if (auto ec = fs.fsync(copy.get())) throw map_io_error(ec);
  if (copy.close() != 0) throw map_errno(errno);
  return copied;
}

// Asks the system to open the copy; the refusal, if any.
std::optional<CommandError> open_with_system_default(const std::filesystem::path& path, const SystemOpen& system_open) {
  if (!is_valid_utf8(path.native())) return resource_invalid_target("External cache path is not valid Unicode");
  if (std::optional<std::string> failure = system_open(path.native()))
    return CommandError::ui_unavailable("System file association failed: " + *failure);
  return std::nullopt;
}

}  // namespace

PreviewTable::~PreviewTable() { close_external_previews(*this); }

const std::vector<std::string>& external_preview_extensions() {
  static const std::vector<std::string> list = json::decode_json<std::vector<std::string>>(kExtensionListJson);
  return list;
}

void check_external_filename(std::string_view filename) {
  if (filename.empty() || filename.size() > kMaxPreviewFilenameBytes) throw invalid_filename();
  if (has_unsafe_name_character(filename, /*slash_too=*/true)) throw invalid_filename();
  const std::size_t dot = filename.rfind('.');
  // No ".", or only a leading one (".epub", ".."): no extension, which no entry of the list matches.
  const std::string extension =
      dot == std::string_view::npos || dot == 0 ? std::string() : ascii_lower(filename.substr(dot + 1));
  const std::vector<std::string>& allowed = external_preview_extensions();
  if (std::find(allowed.begin(), allowed.end(), extension) == allowed.end())
    throw resource_invalid_target("External opening requires a supported document or media extension");
}

void remove_stale_preview_dirs(PreviewTable& table, const std::filesystem::path& root) {
  if (table.stale_swept) return;
  create_private_directories(root, *table.fs);
  UniqueFd root_fd;
  if (auto ec = table.fs->open(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY, 0, root_fd)) throw map_io_error(ec);
  DIR* stream = ::fdopendir(root_fd.get());
  if (stream == nullptr) throw map_errno(errno);
  root_fd.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, &::closedir);
  std::vector<std::string> stale;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) throw map_errno(errno);
      break;
    }
    // The prefix is ASCII, so the raw name begins with it exactly when its decoded text does.
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kPreviewDirPrefix)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) throw map_errno(errno);
    if (S_ISDIR(info.st_mode)) stale.emplace_back(name);
  }
  for (const std::string& name : stale) {
    std::error_code ec;
    std::filesystem::remove_all(root / name, ec);
    if (ec) throw map_io_error(ec);
  }
  table.stale_swept = true;
}

void prune_expired_previews(PreviewTable& table, Instant now) {
  std::erase_if(table.entries, [&](const auto& item) {
    return now - item.second.created_at >= kPreviewLifetime && remove_preview_dir(item.second.dir);
  });
}

std::string open_external_resource(PreviewTable& table, const std::filesystem::path& root, UniqueFd source,
                                   std::string_view filename, const std::function<Instant()>& clock,
                                   const SystemOpen& system_open) {
  // Taken over here, so that it is closed on every path.
  const UniqueFd owned_source = std::move(source);
  if (table.closing) throw CommandError::ui_unavailable("Application is exiting");
  check_external_filename(filename);
  remove_stale_preview_dirs(table, root);
  prune_expired_previews(table, clock());
  if (table.entries.size() >= kMaxLivePreviews) throw resource_quota_exceeded();
  const std::uint64_t total = live_bytes(table);
  const std::uint64_t room = total >= kMaxTotalPreviewBytes ? 0 : kMaxTotalPreviewBytes - total;
  const std::uint64_t allowance = std::min(kMaxPreviewBytes, room);
  struct stat info {};
  if (::fstat(owned_source.get(), &info) != 0) throw map_errno(errno);
  if (static_cast<std::uint64_t>(info.st_size) > allowance) throw resource_quota_exceeded();

  UniqueFd root_fd;
  if (auto ec = table.fs->open(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY, 0, root_fd)) throw map_io_error(ec);
  auto [dir_name, dir] = make_preview_dir(*table.fs, root_fd.get());
  const std::filesystem::path dir_path = root / dir_name;
  std::uint64_t copied = 0;
  try {
    copied = write_preview_copy(*table.fs, dir.get(), filename, owned_source.get(),
                                static_cast<std::uint64_t>(info.st_size), allowance);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_path, ignored);
    throw;
  }

  std::string id = new_uuid_v4();
  table.entries.insert_or_assign(id, PreviewEntry{dir_path, clock(), copied});
  const std::filesystem::path copy_path = dir_path / std::string(filename);
  std::optional<CommandError> refused = open_with_system_default(copy_path, system_open);
  if (!refused) return id;
  if (remove_preview_dir(dir_path)) table.entries.erase(id);
  throw *std::move(refused);
}

void close_external_previews(PreviewTable& table) {
  table.closing = true;
  std::erase_if(table.entries, [](const auto& item) { return remove_preview_dir(item.second.dir); });
}

}  // namespace qm::resources
