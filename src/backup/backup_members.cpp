/*
 * Turns member paths into open directories and checks the files found there against their recorded
 * size and digest. A path is first split into plain names, then walked one directory descriptor at
 * a time, which yields the last component's parent, still open, and its metadata. Verification
 * opens the file relative to that parent, repeats the type and size checks on the descriptor and
 * hashes what it reads. A file stamp from an earlier check can stand in for the hashing, but only
 * when the file has been left alone long enough.
 */
#include "backup/backup_members.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/sha256.h"

namespace qm::backup {
namespace {

constexpr std::size_t kVerifyReadSize = 1'048'576;

CommandError invalid_member_path() { return CommandError::backup_incomplete("invalid backup member path"); }

CommandError link_in_member() { return CommandError::backup_incomplete("symlinks cannot be captured as owned backup files"); }

// Walks `names` below the open directory `dir` (whose path is `path`).
ResolvedMember walk_components(UniqueFd dir, std::filesystem::path path, const std::vector<std::string_view>& names) {
  // `names` must hold at least one name, which backup_member_components ensures; with none,
  // `parent` and `leaf` would stay unset.
  ResolvedMember out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    path /= name;
    const struct stat st = stat_no_follow(dir.get(), name.c_str());
    if (S_ISLNK(st.st_mode)) throw link_in_member();
    // The last component is not opened, since it may be a file of any type; its still open parent
    // goes to the caller instead.
    if (i + 1 == names.size()) {
      out.parent = std::move(dir);
      out.leaf = name;
      out.st = st;
      break;
    }
    // The next directory is opened through the old descriptor before the assignment replaces it.
    // Not following links here covers a component swapped for a link after the stat above.
    dir = open_directory(dir.get(), name.c_str(), /*follow=*/false);
  }
  out.path = std::move(path);
  return out;
}

// Links are followed for the root alone, so the root may itself be a link; the rules apply to what
// lies below it.
UniqueFd open_root(const std::filesystem::path& root) { return open_directory(AT_FDCWD, root.c_str(), /*follow=*/true); }

CommandError member_changed(std::string_view message) { return CommandError::backup_changed(std::string(message)); }

// Whether the file's last change (its change time, which no caller can set) lies at least `settled`
// before now, by the clock the file system stamps with.
bool settled_before_now(const struct stat& st, std::chrono::nanoseconds settled) {
  struct timespec now {};
  // Without a clock the file counts as unsettled, which costs a full read but never skips one.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const auto at = [](const struct timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // With two seconds, a file changed at 10.5 s is settled at 12.5 s but not at 12.4 s. A change
  // time in the future is never settled.
  return at(st.st_ctim) + settled <= at(now);
}

// From the open on, the verification, on the opened file; answers the stamp the file had before it was
// read, when it had settled by then. A file that still shows `verified` is not read again.
std::optional<FileStamp> verify_open_member(int fd, const CapturedFile& member, const Checkpoint& checkpoint,
                                            FileSystem& fs, const FileStamp* verified = nullptr,
                                            std::chrono::nanoseconds settled = kSettledFileAge) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw map_io_error(last_system_error());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != member.byte_size) {
    throw member_changed("backup member size changed");
  }
  std::optional<FileStamp> stamp;
  // Taken from the metadata as it was before the first read, so that the stamp does not vouch for
  // a change made while the bytes are being read.
  if (settled_before_now(st, settled)) stamp = file_stamp_of(st);
  // An empty `stamp` equals no value, so a file that changed recently is read in full even when
  // the caller passes an earlier stamp.
  if (verified != nullptr && stamp == *verified) {
    pass_checkpoint(checkpoint);
    return stamp;
  }
  const FileReadBuffer storage(member.byte_size, kVerifyReadSize);
  const std::span<std::uint8_t> buffer = storage.span();
  Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    pass_checkpoint(checkpoint);
    std::size_t got = 0;
    if (const std::error_code ec = fs.read(fd, buffer, got)) throw map_io_error(ec);
    if (got == 0) break;
    total += got;
    // Checked in the loop, not just at the end, so a file that keeps growing cannot keep the read
    // going.
    if (total > member.byte_size) throw member_changed("backup member grew during verification");
    digest.update(buffer.first(got));
  }
  if (total != member.byte_size || digest.finish_hex() != member.sha256) throw member_changed("backup member content changed");
  return stamp;
}

void require_regular_member(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) throw member_changed("backup member is not a regular file");
}

// O_NOFOLLOW and O_NONBLOCK cover a swap between the stat and the open: a link in the last place
// fails to open, and a FIFO does not block waiting for a writer.
constexpr int kMemberOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;

}  // namespace

std::vector<std::string_view> backup_member_components(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos || path.front() == '/') throw invalid_member_path();
  // A drive prefix ("C:") names another root on the desktops whose archives are restored here.
  if (path.size() >= 2 && path[1] == ':' && is_ascii_alpha(path[0])) {
    throw invalid_member_path();
  }
  std::vector<std::string_view> names;
  // `start` may equal the size once: "a/" gives "a", then an empty name at 2, which is passed
  // over, and `start` becomes 3 and ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    if (name == "..") throw invalid_member_path();
    if (name == ".") {
      if (names.empty()) throw invalid_member_path();
      continue;
    }
    // The names go to system calls as C strings, where a NUL would cut the name short and reach
    // another file than the one checked.
    if (name.find('\0') != std::string_view::npos) throw invalid_member_path();
    names.push_back(name);
  }
  // Never empty, as a path without a plain first name was refused above; "a/./b//" gives "a" and
  // "b". The views point into `path`, which must outlive them.
  return names;
}

ResolvedMember resolve_backup_member(const std::filesystem::path& root, std::string_view member_path) {
  const std::vector<std::string_view> names = backup_member_components(member_path);
  return walk_components(open_root(root), root, names);
}

std::filesystem::path check_backup_member_path(const std::filesystem::path& root, std::string_view member_path) {
  return resolve_backup_member(root, member_path).path;
}

ResolvedMember resolve_bundled_plugin_path(const std::filesystem::path& root,
                                           const std::optional<BundledProgramSource>& source,
                                           std::string_view member_path) {
  constexpr std::string_view kPrefix = "bundled-plugins/";
  if (!source || !member_path.starts_with(kPrefix)) return resolve_backup_member(root, member_path);
  const std::string_view rest = member_path.substr(kPrefix.size());
  const std::size_t slash = rest.find('/');
  // For "bundled-plugins/x/lib/y" the rest is "x/lib/y", the id "x", and "lib/y" is resolved below
  // the program's directory. Without a slash, substr with npos takes the whole rest as the id.
  const std::string_view id = rest.substr(0, slash);
  const std::filesystem::path dir = check_bundled_program_dir(*source, id);
  if (slash != std::string_view::npos) return resolve_backup_member(dir, rest.substr(slash + 1));
  // The program directory itself, as the checks just saw it.
  ResolvedMember out;
  out.parent = open_directory(AT_FDCWD, source->root.c_str(), /*follow=*/false);
  out.leaf = std::string(id);
  out.st = stat_no_follow(out.parent.get(), out.leaf.c_str());
  if (S_ISLNK(out.st.st_mode)) throw link_in_member();
  out.path = dir;
  return out;
}

std::filesystem::path split_bundled_plugin_path(const std::filesystem::path& root,
                                                const std::optional<BundledProgramSource>& source,
                                                std::string_view member_path) {
  return resolve_bundled_plugin_path(root, source, member_path).path;
}

void verify_backup_member_at(const std::filesystem::path& path, const CapturedFile& member, const Checkpoint& checkpoint,
                             FileSystem& fs) {
  // Expects a path that is already resolved, as only its last component is examined for a link.
  // The check comes before the open so that a special file found here is never opened.
  require_regular_member(stat_no_follow(AT_FDCWD, path.c_str()));
  UniqueFd fd;
  if (const std::error_code ec = fs.open(AT_FDCWD, path.c_str(), kMemberOpenFlags, 0, fd)) throw map_io_error(ec);
  verify_open_member(fd.get(), member, checkpoint, fs);
}

void verify_backup_member(const std::filesystem::path& root, const CapturedFile& member, const Checkpoint& checkpoint,
                          FileSystem& fs) {
  (void)verify_backup_member_stamped(root, member, checkpoint, nullptr, fs);
}

std::optional<FileStamp> verify_backup_member_stamped(const std::filesystem::path& root, const CapturedFile& member,
                                                      const Checkpoint& checkpoint, const FileStamp* verified,
                                                      FileSystem& fs, std::chrono::nanoseconds settled) {
  const ResolvedMember resolved = resolve_backup_member(root, member.path);
  require_regular_member(resolved.st);
  UniqueFd fd;
  // Opened relative to the descriptor the walk ended with, so directories renamed or replaced
  // since then do not lead the open elsewhere.
  if (const std::error_code ec = fs.open(resolved.parent.get(), resolved.leaf.c_str(), kMemberOpenFlags, 0, fd)) {
    throw map_io_error(ec);
  }
  return verify_open_member(fd.get(), member, checkpoint, fs, verified, settled);
}

}  // namespace qm::backup
