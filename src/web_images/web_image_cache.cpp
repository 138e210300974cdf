/*
 * Stores each image as one file, a type byte and then the image, and treats the file's
 * modification time as its age. A put checks its input, writes a temporary file, renames it into
 * place and then prunes the folder. A read judges size and age before it loads the content, and
 * deletes an entry it finds invalid, so the caller sees a plain miss. Reading and pruning share
 * the same rules for age and future times. Nothing here takes the cache lock; the caller must hold
 * it.
 */
#include "web_images/web_image_cache.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "core/files.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace qm::web_images {

namespace {

namespace stdfs = std::filesystem;

// The position in this list is the type byte written to disk. Reordering or removing a type would
// change the meaning of entries already stored; a new one belongs at the end.
constexpr std::array<std::string_view, 5> kTypes = {"image/jpeg", "image/png", "image/webp", "image/gif", "image/avif"};

bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// A file that is already gone counts as removed; any other failure is thrown.
void remove_entry(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec && !is_missing(ec)) throw map_io_error(ec);
}

// The modification time, a future one first set to `now` (so that the entry still expires).
Clock::time_point settled_mtime(const stdfs::path& path, Clock::time_point mtime, Clock::time_point now) {
  if (mtime <= now) return mtime;
  std::error_code ec;
  stdfs::last_write_time(path, now, ec);
  if (ec) throw map_io_error(ec);
  return now;
}

// The comparison is strict: an entry aged exactly 2,592,000 seconds is still valid.
bool expired(Clock::time_point mtime, Clock::time_point now) { return now - mtime > kEntryLifetime; }

std::string entry_name(std::string_view key) {
  std::string name(key);
  name += kEntrySuffix;
  return name;
}

// The key becomes a file name, so this check must come before any path is built. With hex digits
// alone it can hold no slash or dots, and the entry stays directly inside the folder.
void check_key(std::string_view key) {
  if (!is_lower_hex(key, kKeyDigits)) throw invalid_image_cache_key();
}

}  // namespace

CommandError missing_image_cache_metadata() { return CommandError::search_invalid_input("Missing image cache metadata"); }
CommandError invalid_image_cache_body() { return CommandError::search_too_large("Invalid image cache body"); }
CommandError invalid_image_cache_key() { return CommandError::search_invalid_input("Invalid image cache key"); }
CommandError unsupported_image_mime() { return CommandError::search_invalid_input("Unsupported image MIME"); }
CommandError invalid_image_cache_size() { return CommandError::search_too_large("Invalid image cache size"); }

Locked<std::monostate>& web_image_cache_lock() {
  // Never destroyed: a pool thread may take it while the process exits.
  static auto* lock = new Locked<std::monostate>;
  return *lock;
}

std::optional<std::uint8_t> web_image_type_byte(std::string_view mime) {
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (kTypes[i] == mime) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> read_web_image_cache(const stdfs::path& dir, std::string_view key, Clock::time_point now) {
  check_key(key);
  const stdfs::path path = dir / entry_name(key);
  std::error_code ec;
  const std::uintmax_t size = stdfs::file_size(path, ec);
  if (ec) {
    if (is_missing(ec)) return {};
    throw map_io_error(ec);
  }
  // The smallest entry is the type byte and one image byte; the largest is 4,194,305 bytes.
  // Checking the size first keeps an oversized file from being loaded.
  if (size < 2 || size > kMaxImageBytes + 1) {
    remove_entry(path);
    return {};
  }
  const Clock::time_point mtime = stdfs::last_write_time(path, ec);
  if (ec) throw map_io_error(ec);
  if (expired(settled_mtime(path, mtime, now), now)) {
    remove_entry(path);
    return {};
  }
  const std::string content = read_file(path);
  // Bytes 0 to 4 name a type; 5 and above are unknown. The test for emptiness comes first because
  // the file is read after its size was taken, and content[0] needs a byte.
  if (content.empty() || static_cast<std::uint8_t>(content[0]) >= kTypes.size()) {
    remove_entry(path);
    return {};
  }
  return std::vector<std::uint8_t>(content.begin(), content.end());
}

void write_web_image_cache(const stdfs::path& dir, std::string_view key, std::string_view mime,
                           std::span<const std::uint8_t> image, FileSystem& fs) {
  check_key(key);
  const std::optional<std::uint8_t> type = web_image_type_byte(mime);
  if (!type) throw unsupported_image_mime();
  if (image.empty() || image.size() > kMaxImageBytes) throw invalid_image_cache_size();

  create_private_directories(dir);
  // The temporary file and the rename both go through this descriptor, so they stay in one folder
  // even if its path changes meanwhile. O_NOFOLLOW makes the open fail when the folder itself is a
  // symbolic link.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dir_fd.get() < 0) throw map_errno(errno);
  NamedTempFile tmp = create_temp_file_in(dir_fd.get(), 0600);
  // Always throws, so no step after a failed one runs. The unlink result is dropped so that the
  // first error is the one reported.
  const auto fail = [&](const std::error_code& ec) {
    (void)fs.unlink(dir_fd.get(), tmp.name.c_str());
    throw map_io_error(ec);
  };
  const std::array<std::uint8_t, 1> type_byte = {*type};
  if (const std::error_code ec = fs.write(tmp.fd.get(), type_byte)) fail(ec);
  if (const std::error_code ec = fs.write(tmp.fd.get(), image)) fail(ec);
  tmp.fd = UniqueFd();
  const std::string name = entry_name(key);
  // The rename replaces an older entry of the same key in one step: a reader opening the name gets
  // the old file or the new one, not a half-written one.
  if (const std::error_code ec = fs.rename(dir_fd.get(), tmp.name.c_str(), dir_fd.get(), name.c_str())) fail(ec);

  // The entry is in place: a failing prune leaves the cache larger for a while, not the put undone.
  try {
    prune_web_image_cache(dir, Clock::now());
  } catch (const CommandError& e) {
    log::warn(kTarget, "web image cache prune failed: {}", e.display());
  }
}

void prune_web_image_cache(const stdfs::path& dir, Clock::time_point now) {
  struct Entry {
    stdfs::path path;
    Clock::time_point mtime;
    std::uint64_t size = 0;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  // An error from opening or advancing the listing, or from a break below, stays in ec and is
  // thrown after the loop. The size limits are then not applied to a partial list, though expired
  // entries met so far are already gone.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::directory_entry& entry = *it;
    // Taken without following links, so a link named like an entry is not a regular file here and
    // is skipped.
    const stdfs::file_status status = entry.symlink_status(ec);
    if (ec) break;
    if (!stdfs::is_regular_file(status) || entry.path().extension() != kEntrySuffix) continue;
    const Clock::time_point mtime = entry.last_write_time(ec);
    if (ec) break;
    const std::uintmax_t size = entry.file_size(ec);
    if (ec) break;
    const Clock::time_point settled = settled_mtime(entry.path(), mtime, now);
    if (expired(settled, now)) {
      remove_entry(entry.path());
      continue;
    }
    // Keeps the settled time, not the one on disk at first: a file dated next year sorts as
    // modified now and is among the last to go.
    entries.push_back(Entry{entry.path(), settled, size});
  }
  if (ec) throw map_io_error(ec);

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  std::uint64_t total = 0;
  for (const Entry& e : entries) total += e.size;
  std::size_t count = entries.size();
  for (const Entry& oldest : entries) {
    // Both limits must hold before it stops. Forty entries of 4,194,305 bytes are well under 512,
    // yet the nine oldest go: 32 would still exceed 134,217,728 bytes by 32, and 31 fit.
    if (count <= kMaxEntries && total <= kMaxCacheBytes) break;
    remove_entry(oldest.path);
    total -= oldest.size;
    --count;
  }
}

}  // namespace qm::web_images
