#include "plugins/plugin_tree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/files.h"
#include "core/folder_flushes.h"
#include "core/member_path_rule.h"
#include "core/unicode_case.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "plugins/plugin_ids.h"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace {

std::error_code tree_errno(int err) { return {err, std::system_category()}; }

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// The names in an open folder ("." and ".." left out), read through a descriptor of its own so that
// `dir` stays open and positioned as it was.
std::error_code folder_names(int dir, std::vector<std::string>& names) {
  const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return last_system_error();
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    const std::error_code ec = last_system_error();
    ::close(listing);
    return ec;
  }
  ::rewinddir(stream);
  std::error_code ec;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) ec = last_system_error();
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return ec;
}

// Removes everything inside the open folder `dir`, depth first.
std::error_code remove_folder_entries(FileSystem& disk, int dir) {
  std::vector<std::string> names;
  if (auto ec = folder_names(dir, names)) return ec;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return last_system_error();
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child;
      if (auto ec = disk.open(dir, name.c_str(), kOpenFolder, 0, child)) return ec;
      if (auto ec = remove_folder_entries(disk, child.get())) return ec;
      child = UniqueFd();
      if (auto ec = disk.remove_directory(dir, name.c_str())) return ec;
    } else if (auto ec = disk.unlink(dir, name.c_str())) {
      return ec;
    }
  }
  return {};
}

// A durable copy's written files wait open for their flush, at most this many at once.
constexpr std::size_t kDurableCopyBatch = 64;

// Flushes the waiting files together (fsync_each) and closes them.
std::expected<void, std::string> flush_copied_files(FileSystem& disk, std::vector<UniqueFd>& written) {
  std::vector<int> fds;
  fds.reserve(written.size());
  for (const UniqueFd& fd : written) fds.push_back(fd.get());
  const std::error_code ec = fsync_each(fds, disk);
  written.clear();
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

// Copies one regular file, `source` already known to be one by its listing; `rel` names it in texts. A
// durable copy's file is handed to `written`, open, for its flush.
std::expected<void, std::string> copy_tree_file(FileSystem& disk, const fs::path& source, const fs::path& target,
                                                const std::string& rel, const TreeCopyOptions& options,
                                                std::vector<UniqueFd>& written) {
  if (options.admit_only) {
    // The listing's size; the copy that follows, if any, admits what it opens again.
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return std::unexpected(io_error_text(last_system_error()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file_text(source));
    if (options.budget == nullptr) return {};
    if (auto refused = options.budget->admit_file(static_cast<std::uint64_t>(st.st_size), rel)) {
      return std::unexpected(std::move(*refused));
    }
    return {};
  }
  // Not blocking, not following: a FIFO or a link swapped in since the listing is refused, not waited on.
  UniqueFd in;
  if (auto ec = disk.open(AT_FDCWD, source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, in)) {
    return std::unexpected(io_error_text(ec));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(io_error_text(last_system_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file_text(source));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (options.budget != nullptr) {
    if (auto refused = options.budget->admit_file(size, rel)) return std::unexpected(std::move(*refused));
  }
  const mode_t mode = st.st_mode & 07777;
  UniqueFd out;
  if (auto ec = disk.open(AT_FDCWD, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode, out)) {
    return std::unexpected(io_error_text(ec));
  }
  // The source's permission bits whatever the umask, as a file copy keeps them.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(io_error_text(last_system_error()));
  if (auto ec = disk.write_from(out.get(), in.get(), 0, size)) return std::unexpected(io_error_text(ec));
  if (options.durable) {
    written.push_back(std::move(out));
    return {};
  }
  if (out.close() != 0) return std::unexpected(io_error_text(last_system_error()));
  return {};
}

std::expected<void, std::string> copy_tree_at(FileSystem& disk, const fs::path& from, const fs::path& to,
                                              const std::string& rel, std::size_t depth,
                                              const TreeCopyOptions& options) {
  if (!options.admit_only) {
    if (auto ec = make_tree_directories(disk, to)) return std::unexpected(io_error_text(ec));
  }
  std::vector<UniqueFd> written;
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error_text(ec));
    const fs::path& source = it->path();
    const fs::path name = source.filename();
    if (!options.hidden && name.string().starts_with('.')) continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(io_error_text(ec));
    if (fs::is_symlink(status)) continue;
    const std::string child_rel = rel.empty() ? name.string() : rel + "/" + name.string();
    if (fs::is_directory(status)) {
      // Held to the rule before it is made: on a disk that folds case, a folder one letter case from a
      // file already copied could not be made at all.
      if (options.budget != nullptr) {
        if (auto refused = CandidateBudget::admit_depth(depth + 1, child_rel)) return std::unexpected(std::move(*refused));
        if (auto refused = options.budget->admit_folder(child_rel)) return std::unexpected(std::move(*refused));
      }
      if (auto copied = copy_tree_at(disk, source, to / name, child_rel, depth + 1, options); !copied) return copied;
      continue;
    }
    if (!fs::is_regular_file(status)) return std::unexpected(not_a_regular_file_text(source));
    if (auto copied = copy_tree_file(disk, source, to / name, child_rel, options, written); !copied) return copied;
    if (written.size() >= kDurableCopyBatch) {
      if (auto flushed = flush_copied_files(disk, written); !flushed) return flushed;
    }
  }
  if (ec) return std::unexpected(io_error_text(ec));
  if (!options.durable) return {};
  if (auto flushed = flush_copied_files(disk, written); !flushed) return flushed;
  if (auto synced = sync_tree_directory(disk, to)) return std::unexpected(io_error_text(synced));
  return {};
}

}  // namespace

// ---- bounds --------------------------------------------------------------------------------------------

std::string candidate_too_large_text() {
  return fmt::format("plugin candidate exceeds {} MiB", kCandidateMaxBytes >> 20);
}

std::string candidate_too_many_files_text() {
  return fmt::format("plugin candidate exceeds {} files", kCandidateMaxFiles);
}

std::string candidate_file_too_large_text(std::string_view path) {
  return fmt::format("plugin file exceeds {} MiB: {}", kCandidateMaxFileBytes >> 20, path);
}

std::string candidate_too_deep_text(std::string_view path) {
  return fmt::format("plugin folder depth exceeds {}: {}", kCandidateMaxDepth, path);
}

std::string candidate_case_twins_text(std::string_view first, std::string_view second) {
  return fmt::format("plugin paths differ only in letter case: {} and {}", first, second);
}

namespace {

// The rule's text for a file (`becomes_file`) or a folder at `path` inside a plugin's folder.
std::optional<std::string> unportable_plugin_entry_text(std::string_view path, bool becomes_file) {
  // The id is not known yet when an archive's entries are judged: the longest id stands for it, so that
  // the bound on the whole member path holds whatever id the manifest names.
  static const std::string kWidestFolder = "plugins/" + std::string(kMaxPluginIdBytes, 'p') + "/";
  const std::optional<std::string_view> fault =
      archive_member_path_fault(kWidestFolder + std::string(path), becomes_file);
  if (!fault) return std::nullopt;
  return fmt::format("{}: {}", *fault, utf8_lossy(path));
}

}  // namespace

std::optional<std::string> unportable_plugin_path_text(std::string_view path) {
  return unportable_plugin_entry_text(path, true);
}

std::optional<std::string> CandidateBudget::admit_file(std::uint64_t size, std::string_view path) {
  if (bounded_) {
    if (files_ >= kCandidateMaxFiles) return candidate_too_many_files_text();
    if (size > kCandidateMaxFileBytes) return candidate_file_too_large_text(path);
    if (size > kCandidateMaxBytes - bytes_) return candidate_too_large_text();
  }
  if (auto refused = unportable_plugin_path_text(path)) return refused;
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    if (auto refused = admit_folders(path.substr(0, slash), path)) return refused;
  }
  if (auto refused = admit_name(path, path)) return refused;
  ++files_;
  bytes_ += size;
  return std::nullopt;
}

std::optional<std::string> CandidateBudget::admit_folder(std::string_view path) { return admit_folders(path, path); }

std::optional<std::string> CandidateBudget::admit_folders(std::string_view folder, std::string_view path) {
  for (std::size_t slash = folder.find('/');; slash = folder.find('/', slash + 1)) {
    const std::string_view above = folder.substr(0, slash);  // the whole folder last
    if (!folders_.contains(std::string(above))) {  // judged once, by the path that brought it
      // The backup walks every folder, an empty one too, and refuses its name as it would a file's.
      if (auto refused = unportable_plugin_entry_text(above, false)) return refused;
      if (auto refused = admit_name(above, path)) return refused;
      folders_.emplace(above);
    }
    if (slash == std::string_view::npos) return std::nullopt;
  }
}

std::optional<std::string> CandidateBudget::admit_name(std::string_view name, std::string_view path) {
  // A name that is not UTF-8 (an archive's, read as bytes) has its ASCII letters folded only, so that two
  // such names never meet in the replacement character.
  std::string lowered = is_valid_utf8(name) ? unicode_lower(name) : ascii_lower(name);
  const auto [at, added] = names_.try_emplace(std::move(lowered), AdmittedName{std::string(name), std::string(path)});
  if (!added && at->second.name != name) return candidate_case_twins_text(at->second.path, path);
  return std::nullopt;
}

std::optional<std::string> CandidateBudget::admit_depth(std::size_t depth, std::string_view path) {
  if (depth > kCandidateMaxDepth) return candidate_too_deep_text(path);
  return std::nullopt;
}

std::optional<std::string> refuse_unportable_plugin_tree(FileSystem& disk, const fs::path& dir) {
  CandidateBudget names(false);
  auto walked = copy_tree(disk, dir, dir, {.budget = &names, .admit_only = true, .hidden = true});
  if (walked) return std::nullopt;
  return std::move(walked.error());
}

std::string not_a_regular_file_text(const fs::path& path) { return "not a regular file: " + path.string(); }

// ---- tree steps ----------------------------------------------------------------------------------------

bool tree_entry_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::error_code make_tree_directories(FileSystem& disk, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::error_code() : tree_errno(ENOTDIR);
  fs::path prefix;
  for (const fs::path& part : path) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return tree_errno(ENOTDIR);
      continue;
    }
    if (errno != ENOENT) return last_system_error();
    if (auto ec = make_private_directory(AT_FDCWD, prefix.c_str(), disk)) {
      // Made by someone else in between: fine when it is a folder.
      if (ec != std::errc::file_exists) return ec;
      if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return tree_errno(ENOTDIR);
    }
  }
  return {};
}

std::error_code remove_tree_through(FileSystem& disk, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : last_system_error();
  if (!S_ISDIR(st.st_mode)) return disk.unlink(AT_FDCWD, path.c_str());
  {
    UniqueFd dir;
    if (auto ec = disk.open(AT_FDCWD, path.c_str(), kOpenFolder, 0, dir)) return ec;
    if (auto ec = remove_folder_entries(disk, dir.get())) return ec;
  }
  return disk.remove_directory(AT_FDCWD, path.c_str());
}

std::error_code rename_tree(FileSystem& disk, const fs::path& from, const fs::path& to) {
  return disk.rename(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

std::error_code sync_tree_directory(FileSystem& disk, const fs::path& dir) {
  FolderFlushes flushes(disk);
  if (auto ec = flushes.changed(dir)) return ec;
  return flushes.flush();
}

std::expected<void, std::string> copy_tree(FileSystem& disk, const fs::path& from, const fs::path& to,
                                           const TreeCopyOptions& options) {
  return copy_tree_at(disk, from, to, "", 0, options);
}

}  // namespace qm::plugins
