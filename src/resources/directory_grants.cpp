/*
 * Keeps granted folders open under random ids for a limited time, and lists or opens what lies
 * beneath them. A grant holds a descriptor, not a path: `lookup_directory_grant` turns the id into
 * that descriptor, which the listing and file functions take as their root. Nothing of a listing
 * is kept between pages; each call scans, sorts and hashes the folder again, and the cursor
 * carries the hash so that a changed folder is noticed. The code takes no lock on the table it is
 * given.
 */
#include "resources/directory_grants.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <tuple>

#include "core/ascii.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "json/encode.h"
#include "resources/confined_paths.h"
#include "resources/data_dir_guard.h"
#include "resources/resource_errors.h"

namespace qm::resources {

namespace {

// A cursor is this prefix, the listing's digest, a colon and the decimal offset of the next entry.
constexpr std::string_view kCursorPrefix = "dir1:";

// A grant ends as soon as its age equals the lifetime. No timer runs: granting and looking up
// prune first, and a lookup does not renew the grant.
void prune_directory_grants(DirectoryGrantTable& table, Instant now) {
  std::erase_if(table.grants, [&](const auto& item) { return now - item.second.granted_at >= kDirectoryGrantLifetime; });
}

CommandError invalid_cursor() { return resource_invalid_target("Invalid directory cursor"); }
CommandError listing_changed() {
  return CommandError::ui_superseded("Directory listing changed; restart from the first page");
}

// Owns the stream of a folder read with readdir.
struct FolderStream {
  DIR* dir = nullptr;
  // closedir also closes the descriptor that the stream took over.
  ~FolderStream() {
    if (dir != nullptr) ::closedir(dir);
  }
};

struct Listing {
  std::vector<DirectoryEntry> entries;
  // Entries left out because of their name or because they are links; those that vanish during the
  // scan are not counted.
  std::uint64_t omitted = 0;
};

// Every entry of the open folder `folder` but "." and "..", filtered; fails on the 5001st entry.
Listing enumerate(UniqueFd folder, std::string_view listed_path) {
  FolderStream stream;
  // If fdopendir fails, `folder` still owns the descriptor and closes it. The release must follow
  // success, or the descriptor would be either leaked or closed twice.
  stream.dir = ::fdopendir(folder.get());
  if (stream.dir == nullptr) throw map_errno(errno);
  const int fd = folder.release();  // the stream owns it now
  Listing listing;
  std::size_t seen = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because calls in the loop body may set it.
    errno = 0;
    const dirent* entry = ::readdir(stream.dir);
    if (entry == nullptr) {
      if (errno != 0) throw map_errno(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counted before the filters, so entries that are left out use up the budget too.
    if (++seen > kDirectoryScanBudget)
      throw CommandError::ui_unavailable("Directory exceeds 5000-entry scan budget");
    if (!is_valid_utf8(name)) {
      ++listing.omitted;
      continue;
    }
    std::string relative = listed_path.empty() ? std::string(name) : std::string(listed_path) + "/" + std::string(name);
    try {
      // Lists only paths that a later call would accept. In a folder already 32 pieces deep, each
      // child would have 33, so all are omitted.
      check_bounded_relative_path(relative, /*allow_empty=*/false);
    } catch (const CommandError&) {
      ++listing.omitted;
      continue;
    }
    if (name.size() > kMaxListedNameBytes) {
      ++listing.omitted;
      continue;
    }
    unsigned char type = entry->d_type;
    std::optional<std::uint64_t> size;
    // Folders and links need no size, so the type from readdir is enough. Other types, including
    // DT_UNKNOWN, which some file systems report, are examined without following a link.
    if (type != DT_DIR && type != DT_LNK) {
      struct stat info {};
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since readdir saw it: as if it had not been there
        throw map_errno(errno);
      }
      // Sockets, pipes and devices are listed as files too; `open_directory_file` refuses them
      // when asked to open one.
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
      size = static_cast<std::uint64_t>(info.st_size);
    }
    if (type == DT_LNK) {
      ++listing.omitted;
      continue;
    }
    const bool is_dir = type == DT_DIR;
    listing.entries.push_back(DirectoryEntry{std::string(name), std::move(relative),
                                             is_dir ? DirectoryEntryKind::directory : DirectoryEntryKind::file,
                                             is_dir ? std::nullopt : size});
  }
  return listing;
}

// The offset a cursor names, checked against the current digest and the entry count.
std::size_t cursor_offset(std::string_view cursor, std::string_view digest, std::size_t count) {
  if (cursor.size() > kMaxDirectoryCursorBytes) throw invalid_cursor();
  // Prefix, digest and second colon: 5 + 64 + 1 = 70 bytes. The size test below runs first, which
  // keeps the later indexing within the cursor.
  const std::size_t head = kCursorPrefix.size() + digest.size() + 1;
  if (cursor.size() < head || !cursor.starts_with(kCursorPrefix) ||
      cursor.substr(kCursorPrefix.size(), digest.size()) != digest || cursor[head - 1] != ':')
    throw listing_changed();
  const std::string_view rest = cursor.substr(head);
  // Canonical decimal only: digits, no sign, no leading zero.
  if (rest.empty() || rest.front() == '0' || !std::ranges::all_of(rest, is_ascii_digit))
    throw invalid_cursor();
  std::uint64_t offset = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), offset);
  // from_chars reports a number too large for 64 bits through `ec`. An offset equal to the count
  // is refused as well, since no page is ever issued that starts at the end.
  if (ec != std::errc() || end != rest.data() + rest.size() || offset == 0 || offset >= count) throw invalid_cursor();
  return static_cast<std::size_t>(offset);
}

}  // namespace

std::string grant_directory(DirectoryGrantTable& table, Instant now, const std::filesystem::path& path,
                            const std::filesystem::path& data_dir) {
  // Done before counting, so expired grants do not use up the quota.
  prune_directory_grants(table, now);
  if (table.grants.size() >= kMaxDirectoryGrants) throw resource_quota_exceeded();
  // O_NOFOLLOW applies to the last component only: the folder named must not itself be a link.
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    // Saved at once, because lstat below may overwrite errno.
    int err = errno;
    // A link named as the folder is refused like a file: not a directory.
    struct stat info {};
    if (err == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) err = ENOTDIR;
    throw map_errno(err);
  }
  refuse_inside_data_dir(folder.get(), data_dir);
  std::string id = new_uuid_v4();
  table.grants.insert_or_assign(id, DirectoryGrant{std::move(folder), now});
  return id;
}

int lookup_directory_grant(DirectoryGrantTable& table, Instant now, std::string_view id) {
  prune_directory_grants(table, now);
  const auto it = table.grants.find(std::string(id));
  if (it == table.grants.end()) throw resource_expired_or_released();
  // The table keeps ownership: the descriptor is valid only until the grant is released or pruned.
  // An expired id and an unknown one fail alike.
  return it->second.directory.get();
}

// An id that is unknown or already pruned is ignored.
void release_directory_grant(DirectoryGrantTable& table, std::string_view id) { table.grants.erase(std::string(id)); }

DirectoryListingPage list_directory_page(int directory, std::string_view grant_id, const DirectoryQuery& query) {
  // Either branch yields a temporary string, which this reference keeps alive until the function
  // returns.
  const std::string& sent_path = query.relative_path ? *query.relative_path : std::string();
  // An empty path opens as ".", while `sent_path` stays empty so that entries are named "a.txt"
  // and not "./a.txt".
  const std::string folder_path = check_bounded_relative_path(sent_path, /*allow_empty=*/true);
  UniqueFd folder = open_beneath(directory, folder_path, O_RDONLY | O_DIRECTORY);
  const std::uint64_t limit = query.limit.value_or(kDefaultDirectoryPageLimit);
  if (limit == 0 || limit > kMaxDirectoryPageLimit)
    throw resource_invalid_target("Directory page limit must be 1..100");

  Listing listing = enumerate(std::move(folder), sent_path);
  // readdir promises no order, so without the sort neither the digest nor the offsets would mean
  // the same thing on the next call.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  // Covers the grant and the path as well as the entries, so a cursor from another folder or grant
  // does not match. It must be computed before the entries are moved into the page.
  const std::string digest = sha256_hex(json::encode_json_text(
      std::tuple<std::string_view, std::string_view, const std::vector<DirectoryEntry>&, std::uint64_t>(
          grant_id, sent_path, listing.entries, listing.omitted)));

  const std::size_t count = listing.entries.size();
  const std::size_t offset = query.cursor ? cursor_offset(*query.cursor, digest, count) : 0;
  // With 120 entries and a limit of 50, the pages are 0 to 50, 50 to 100 and 100 to 120, and the
  // last carries no cursor.
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(count, offset + limit));
  DirectoryListingPage page;
  page.entries.assign(std::make_move_iterator(listing.entries.begin() + static_cast<std::ptrdiff_t>(offset)),
                      std::make_move_iterator(listing.entries.begin() + static_cast<std::ptrdiff_t>(end)));
  if (end < count) page.next_cursor = std::string(kCursorPrefix) + digest + ":" + std::to_string(end);
  page.omitted_count = listing.omitted;
  return page;
}

UniqueFd open_directory_file(int directory, std::string_view relative_path, const std::filesystem::path& data_dir) {
  const std::string path = check_bounded_relative_path(relative_path, /*allow_empty=*/false);
  // The type is known only after opening. O_NONBLOCK keeps a pipe without a writer from blocking
  // the open, and O_NOCTTY keeps a terminal from becoming the process's controlling one.
  UniqueFd file = open_beneath(directory, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw map_errno(errno);
  if (!S_ISREG(info.st_mode)) throw resource_invalid_target("Directory resource must be a regular file");
  refuse_inside_data_dir(file.get(), data_dir);
  return file;
}

}  // namespace qm::resources
