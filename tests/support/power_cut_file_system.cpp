/*
 * Passes calls to the real file system while keeping a list of what a power cut would still lose:
 * names made, removed or moved since their folder was last flushed, and file growth since the
 * file's last flush. A flush strikes entries off that list without asking the real disk to sync.
 * The cut undoes what is left, newest first, then shortens unflushed files, and later changes are
 * refused. One mutex guards the lists, and the test's hooks run after it is released, so a hook
 * can itself cut the power.
 */
#include "support/power_cut_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace qm::testing_support {

namespace {

FileSystem& real() { return posix_file_system(); }

// What every call answers once the power is cut: the process is about to end, and nothing may change
// the disk after the cut.
const std::error_code kAfterTheCut(EIO, std::system_category());

// Looks at the name itself, so a symbolic link is reported as a link and not as its target.
bool stat_at(int dir, const std::string& name, struct stat& st) {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes `name` in the folder `dir` with everything below it; what is already gone is no matter.
void remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  if (!stat_at(dir, name, st)) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlinkat(dir, name.c_str(), 0);
    return;
  }
  const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner >= 0) {
    // The names are collected before anything is removed, so the folder does not change while it
    // is being listed. The listing gets a duplicate descriptor because closedir closes the one it
    // was given, and inner is still needed for the removals.
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::fcntl(inner, F_DUPFD_CLOEXEC, 0))) {
      while (const dirent* e = ::readdir(listing)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(listing);
    }
    for (const std::string& n : names) remove_tree_at(inner, n);
    ::close(inner);
  }
  (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

// The shadow folder must be on the same file system as the files under test: names are kept there
// as hard links, which cannot cross file systems.
PowerCutFileSystem::PowerCutFileSystem(std::filesystem::path shadow) {
  std::filesystem::create_directories(shadow);
  shadow_ = UniqueFd(::open(shadow.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (shadow_.get() < 0) throw std::runtime_error("the power-cut double's shadow folder cannot be opened");
}

int PowerCutFileSystem::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

// Splits a path into its open parent folder and last component: "a/b" gives folder "a" and leaf
// "b", "/x" gives "/" and "x", and a bare name belongs to dir itself. Folders are known by device
// and inode, so different paths to one folder share an entry.
PowerCutFileSystem::Place PowerCutFileSystem::place_of(int dir, const char* name) {
  const std::string_view text = name;
  const auto slash = text.rfind('/');
  UniqueFd parent;
  Place place;
  if (slash == std::string_view::npos) {
    parent = UniqueFd(dir == AT_FDCWD ? ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : ::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    place.leaf = std::string(text);
  } else {
    const std::string folder(text.substr(0, slash == 0 ? 1 : slash));
    parent = UniqueFd(::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    place.leaf = std::string(text.substr(slash + 1));
  }
  struct stat st {};
  if (parent.get() < 0 || ::fstat(parent.get(), &st) != 0) return place;  // the call itself fails then
  place.folder = {st.st_dev, st.st_ino};
  // The first descriptor for a folder stays open in the map, so an undo reaches the folder even
  // after it was renamed, and its inode number is not reused meanwhile. A descriptor for a folder
  // already known is closed on return.
  auto [it, added] = folders_.try_emplace(place.folder);
  if (added) it->second = std::move(parent);
  place.fd = it->second.get();
  return place;
}

int PowerCutFileSystem::folder_fd(const Key& key) const {
  const auto it = folders_.find(key);
  return it == folders_.end() ? -1 : it->second.get();
}

// Gives the file a second name in the shadow folder, so its content outlives the removal of the
// first. An empty result means nothing was kept, as for a missing name or a folder, which cannot
// be hard linked.
std::string PowerCutFileSystem::keep(int dir, const std::string& name) {
  if (dir < 0) return {};
  std::string kept = "k" + std::to_string(++kept_);
  if (::linkat(dir, name.c_str(), shadow_.get(), kept.c_str(), 0) != 0) return {};
  return kept;
}

// Remembers the length a file had before its first write since the last flush. Later writes leave
// the record alone: a file flushed at 100 bytes and grown to 150 and then 180 still goes back to
// 100. The duplicate descriptor keeps the file reachable after the caller closes its own.
void PowerCutFileSystem::note_write(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const Key key{st.st_dev, st.st_ino};
  if (unsynced_.contains(key)) return;
  unsynced_[key] = Unsynced{UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), st.st_size};
}

void PowerCutFileSystem::flushed() {
  if (after_flush) after_flush();
}

// Runs the hook only after a change that succeeded. The callers' inner functions have already
// released the mutex by then.
std::error_code PowerCutFileSystem::changed(std::error_code ec) {
  if (!ec && after_change) after_change();
  return ec;
}

std::error_code PowerCutFileSystem::rename(int from_dir, const char* from, int to_dir, const char* to) {
  return changed(rename_now(from_dir, from, to_dir, to));
}

std::error_code PowerCutFileSystem::link(int from_dir, const char* from, int to_dir, const char* to) {
  return changed(link_now(from_dir, from, to_dir, to));
}

std::error_code PowerCutFileSystem::link_open_file(int fd, int to_dir, const char* to) {
  return changed(link_open_file_now(fd, to_dir, to));
}

std::error_code PowerCutFileSystem::unlink(int dir, const char* name) { return changed(unlink_now(dir, name)); }

std::error_code PowerCutFileSystem::remove_directory(int dir, const char* name) {
  return changed(remove_directory_now(dir, name));
}

template <class Call>
std::error_code PowerCutFileSystem::name_made(Change change, int dir, const char* name, Call&& call) {
  std::lock_guard lock(mutex_);
  if (cut_) return kAfterTheCut;
  const Place place = place_of(dir, name);
  const std::error_code ec = call();
  if (!ec && place.fd >= 0) pending_.push_back({change, place.folder, place.leaf});
  return ec;
}

std::error_code PowerCutFileSystem::open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) {
  std::lock_guard lock(mutex_);
  if (cut_) return kAfterTheCut;
  // O_TMPFILE contains the bits of O_DIRECTORY, so the whole mask is compared. Such a file has no
  // name to lose, and an open without O_CREAT makes none.
  if ((flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT) == 0) return real().open(dir, name, flags, mode, out);
  const Place place = place_of(dir, name);
  struct stat st {};
  // Checked before the open, because afterwards a new name and an old one look the same.
  const bool existed = place.fd >= 0 && stat_at(place.fd, place.leaf, st);
  const std::error_code ec = real().open(dir, name, flags, mode, out);
  if (!ec && !existed && place.fd >= 0) pending_.push_back({Change::NameMade, place.folder, place.leaf});
  return ec;
}

// Reads take no lock and still work after the cut, as they change nothing on disk.
std::error_code PowerCutFileSystem::read(int fd, std::span<std::uint8_t> bytes, std::size_t& got) {
  return real().read(fd, bytes, got);
}

std::error_code PowerCutFileSystem::pread(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes,
                                          std::size_t& got) {
  return real().pread(fd, offset, bytes, got);
}

std::error_code PowerCutFileSystem::write(int fd, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (cut_) return kAfterTheCut;
  // Must come before the write, while the size is still the old one.
  note_write(fd);
  return real().write(fd, bytes);
}

std::error_code PowerCutFileSystem::pwrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (cut_) return kAfterTheCut;
  note_write(fd);
  return real().pwrite(fd, offset, bytes);
}

std::error_code PowerCutFileSystem::write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  if (cut_) return kAfterTheCut;
  note_write(fd);
  return real().write_from(fd, in, in_offset, count);
}

std::error_code PowerCutFileSystem::fsync(int fd) {
  {
    std::lock_guard lock(mutex_);
    if (cut_) return kAfterTheCut;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_system_error();
    const Key key{st.st_dev, st.st_ino};
    // A folder flushed by fsync(2) is flushed all the same.
    if (S_ISDIR(st.st_mode)) folder_flushed(key);
    // From here the file's present length counts as durable; the next write starts a new record.
    unsynced_.erase(key);
    ++flushes_;
  }
  flushed();
  return {};
}

std::error_code PowerCutFileSystem::sync_directory(int dir) {
  {
    std::lock_guard lock(mutex_);
    if (cut_) return kAfterTheCut;
    struct stat st {};
    if (::fstat(dir, &st) != 0) return last_system_error();
    folder_flushed({st.st_dev, st.st_ino});
    ++flushes_;
  }
  flushed();
  return {};
}

// A flush settles every pending change of a name in that folder. A moved folder involves two
// parents and stays pending until both are flushed; within one parent a single flush settles it.
void PowerCutFileSystem::folder_flushed(const Key& key) {
  std::erase_if(pending_, [&](Pending& p) {
    if (p.change != Change::FolderMoved) return p.folder == key;
    p.from_durable = p.from_durable || p.folder == key;
    p.to_durable = p.to_durable || p.to_folder == key;
    return p.from_durable && p.to_durable;
  });
}

std::error_code PowerCutFileSystem::rename_now(int from_dir, const char* from, int to_dir, const char* to) {
  std::lock_guard lock(mutex_);
  if (cut_) return kAfterTheCut;
  const Place a = place_of(from_dir, from);
  const Place b = place_of(to_dir, to);
  // Both names are examined before the rename, which would otherwise hide what stood at the
  // target.
  struct stat sa {}, sb {};
  const bool has_a = a.fd >= 0 && stat_at(a.fd, a.leaf, sa);
  const bool has_b = b.fd >= 0 && stat_at(b.fd, b.leaf, sb);
  // Two names of one file: the rename changes nothing.
  if (!has_a || (has_b && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)) return real().rename(from_dir, from, to_dir, to);
  if (S_ISDIR(sa.st_mode)) {
    const std::error_code ec = real().rename(from_dir, from, to_dir, to);
    if (!ec) {
      Pending moved{Change::FolderMoved, a.folder, a.leaf};
      moved.to_folder = b.folder;
      moved.to_name = b.leaf;
      pending_.push_back(std::move(moved));
    }
    return ec;
  }
  // Both files get shadow names first, as the rename may remove the last name of the replaced one.
  const std::string moved = keep(a.fd, a.leaf);
  const std::string replaced = has_b && !S_ISDIR(sb.st_mode) ? keep(b.fd, b.leaf) : std::string();
  const std::error_code ec = real().rename(from_dir, from, to_dir, to);
  if (ec) {
    for (const std::string& k : {moved, replaced})
      if (!k.empty()) (void)::unlinkat(shadow_.get(), k.c_str(), 0);
    return ec;
  }
  // Recorded as two changes because each folder is flushed on its own. If only the target's folder
  // was flushed, a cut leaves the file under both names; if only the source's was, the old name is
  // gone and the target holds what it held before.
  pending_.push_back({Change::NameRemoved, a.folder, a.leaf, moved});
  pending_.push_back({Change::NameMade, b.folder, b.leaf, replaced});
  return ec;
}

std::error_code PowerCutFileSystem::link_now(int from_dir, const char* from, int to_dir, const char* to) {
  return name_made(Change::NameMade, to_dir, to, [&] { return real().link(from_dir, from, to_dir, to); });
}

std::error_code PowerCutFileSystem::link_open_file_now(int fd, int to_dir, const char* to) {
  return name_made(Change::NameMade, to_dir, to, [&] { return real().link_open_file(fd, to_dir, to); });
}

std::error_code PowerCutFileSystem::unlink_now(int dir, const char* name) {
  std::lock_guard lock(mutex_);
  if (cut_) return kAfterTheCut;
  const Place place = place_of(dir, name);
  // Kept before the unlink, which could otherwise free the content for good.
  const std::string kept = keep(place.fd, place.leaf);
  const std::error_code ec = real().unlink(dir, name);
  if (ec) {
    if (!kept.empty()) (void)::unlinkat(shadow_.get(), kept.c_str(), 0);
    return ec;
  }
  if (place.fd >= 0) pending_.push_back({Change::NameRemoved, place.folder, place.leaf, kept});
  return ec;
}

std::error_code PowerCutFileSystem::make_directory(int dir, const char* name, mode_t mode) {
  return name_made(Change::FolderMade, dir, name, [&] { return real().make_directory(dir, name, mode); });
}

std::error_code PowerCutFileSystem::remove_directory_now(int dir, const char* name) {
  std::lock_guard lock(mutex_);
  if (cut_) return kAfterTheCut;
  const Place place = place_of(dir, name);
  struct stat st {};
  // The folder's identity is read now, since undo needs it and it cannot be looked up once the
  // folder is gone.
  const bool known = place.fd >= 0 && stat_at(place.fd, place.leaf, st);
  const std::error_code ec = real().remove_directory(dir, name);
  if (!ec && known) {
    Pending removed{Change::FolderRemoved, place.folder, place.leaf};
    removed.removed = {st.st_dev, st.st_ino};
    pending_.push_back(std::move(removed));
  }
  return ec;
}

// Takes back one change, relying on every later one having been taken back already. Errors are
// ignored, and a change whose folder is not known is passed over.
void PowerCutFileSystem::undo(const Pending& p) {
  const int dir = folder_fd(p.folder);
  if (dir < 0) return;
  switch (p.change) {
    case Change::NameMade:
      (void)::unlinkat(dir, p.name.c_str(), 0);
      if (!p.kept.empty()) (void)::linkat(shadow_.get(), p.kept.c_str(), dir, p.name.c_str(), 0);
      break;
    case Change::NameRemoved:
      if (!p.kept.empty()) (void)::linkat(shadow_.get(), p.kept.c_str(), dir, p.name.c_str(), 0);
      break;
    case Change::FolderMade:
      // Whatever was put into the new folder goes with it, flushed or not, because the folder's
      // own name never became durable.
      remove_tree_at(dir, p.name);
      break;
    case Change::FolderRemoved: {
      (void)::mkdirat(dir, p.name.c_str(), 0700);
      // The changes made inside the folder before it went are undone in the one that takes its place.
      UniqueFd again(::openat(dir, p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Older entries still name the folder by its former inode, so that key now leads to the new
      // folder.
      if (again.get() >= 0) folders_[p.removed] = std::move(again);
      break;
    }
    case Change::FolderMoved: {
      const int to = folder_fd(p.to_folder);
      // A flushed target means the move held, and the folder stays where it is.
      if (to < 0 || p.to_durable) break;
      if (!p.from_durable) {
        (void)::renameat(to, p.to_name.c_str(), dir, p.name.c_str());
      } else {
        // Only the source's flush reached the disk, so the folder is under neither name; it is
        // moved out of sight into the shadow folder.
        const std::string lost = "k" + std::to_string(++kept_);
        (void)::renameat(to, p.to_name.c_str(), shadow_.get(), lost.c_str());
      }
      break;
    }
  }
}

void PowerCutFileSystem::power_cut() {
  std::lock_guard lock(mutex_);
  // Newest first, so each undo finds the names as its change left them: a file made and then
  // renamed gets its old name back before that name is removed.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) undo(*it);
  // Works through descriptors, so it applies whatever the file is now called. A new file whose
  // name was flushed but whose content was not ends up empty.
  for (auto& [key, file] : unsynced_) (void)::ftruncate(file.fd.get(), file.synced);
  pending_.clear();
  unsynced_.clear();
  cut_ = true;
}

}  // namespace qm::testing_support
