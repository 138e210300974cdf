#include "support/power_cut_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "db/database.h"
#include "support/forwarding_vfs.h"

namespace qm::testing_support {

namespace {

// What a power cut would take from one file: the bytes its unsynced writes overwrote (in order), and its
// length at its last sync. Kept by path, so that it outlives a close and a reopen.
struct DurableState {
  sqlite3_int64 synced = 0;
  bool commit_written = false;  // a write-ahead log frame that ends a commit was written since the last sync
  std::vector<std::pair<sqlite3_int64, std::string>> overwritten;
};

struct Vfs {
  std::mutex mutex;
  std::map<std::string, DurableState> files;
  std::function<void()> after_flush;
  bool fail_wal_sync = false;
  bool wal_sync_failed = false;
  bool cut = false;  // after the power cut nothing more reaches the files
  sqlite3_vfs vfs{};
};

Vfs& the_vfs() {
  static Vfs v;
  return v;
}

// The VFS's own header of a file, which the real VFS's file follows.
struct CutFile {
  sqlite3_file base;
  std::string* path;  // null for a file without a name
  bool wal;
  sqlite3_file* real() { return ForwardingFile<CutFile>::below(&base); }
};
using CutForward = ForwardingFile<CutFile>;

CutFile* cut(sqlite3_file* f) { return reinterpret_cast<CutFile*>(f); }

// The bytes of [from, to) as the file holds them now (zeros past its end).
std::string bytes_at(CutFile* f, sqlite3_int64 from, sqlite3_int64 to) {
  std::string out(static_cast<std::size_t>(to - from), '\0');
  if (!out.empty()) (void)f->real()->pMethods->xRead(f->real(), out.data(), static_cast<int>(out.size()), from);
  return out;
}

int x_close(sqlite3_file* f) {
  CutFile* c = cut(f);
  const int rc = CutForward::close(f);
  delete c->path;
  c->path = nullptr;
  return rc;
}
int x_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  CutFile* c = cut(f);
  if (c->path != nullptr) {
    Vfs& v = the_vfs();
    std::lock_guard lock(v.mutex);
    if (v.cut) return SQLITE_IOERR_WRITE;
    DurableState& state = v.files[*c->path];
    // A frame's header is written on its own: 24 bytes past the log's 32-byte header, whose second word
    // (the database's size in pages) is not zero only for the frame that ends a commit.
    if (c->wal && amt == 24 && off >= 32) {
      const auto* b = static_cast<const unsigned char*>(buf);
      state.commit_written = state.commit_written || (b[4] | b[5] | b[6] | b[7]) != 0;
    }
    const sqlite3_int64 end = std::min<sqlite3_int64>(off + amt, state.synced);
    if (off < end) state.overwritten.emplace_back(off, bytes_at(c, off, end));
  }
  return CutForward::write(f, buf, amt, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  CutFile* c = cut(f);
  if (c->path != nullptr) {
    Vfs& v = the_vfs();
    std::lock_guard lock(v.mutex);
    if (v.cut) return SQLITE_IOERR_TRUNCATE;
    DurableState& state = v.files[*c->path];
    if (size < state.synced) state.overwritten.emplace_back(size, bytes_at(c, size, state.synced));
  }
  return CutForward::truncate(f, size);
}
int x_sync(sqlite3_file* f, int) {
  CutFile* c = cut(f);
  Vfs& v = the_vfs();
  {
    std::lock_guard lock(v.mutex);
    if (v.cut) return SQLITE_IOERR_FSYNC;
    if (c->path != nullptr) {
      DurableState& state = v.files[*c->path];
      if (c->wal && v.fail_wal_sync && state.commit_written) {
        v.fail_wal_sync = false;
        v.wal_sync_failed = true;
        return SQLITE_IOERR_FSYNC;
      }
      state.commit_written = false;
      state.overwritten.clear();
      (void)c->real()->pMethods->xFileSize(c->real(), &state.synced);
    }
  }
  if (v.after_flush) v.after_flush();
  return SQLITE_OK;
}

// Version 2: no memory-mapped pages, so that every write passes through x_write.
constexpr sqlite3_io_methods kCutMethods = [] {
  sqlite3_io_methods m = CutForward::methods;
  m.iVersion = 2;
  m.xClose = x_close;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFetch = nullptr;
  m.xUnfetch = nullptr;
  return m;
}();

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  Vfs& v = the_vfs();
  CutFile* c = cut(f);
  c->path = nullptr;
  c->wal = false;
  const int rc = CutForward::open_below(vfs, name, f, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  c->base.pMethods = &kCutMethods;
  if (name != nullptr) {
    c->path = new std::string(name);
    c->wal = c->path->ends_with("-wal");
    std::lock_guard lock(v.mutex);
    auto [it, added] = v.files.try_emplace(*c->path);
    if (added) (void)c->real()->pMethods->xFileSize(c->real(), &it->second.synced);
  }
  return SQLITE_OK;
}
int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  Vfs& v = the_vfs();
  {
    std::lock_guard lock(v.mutex);
    if (v.cut) return SQLITE_IOERR_DELETE;
    v.files.erase(name);
  }
  return below_vfs(vfs)->xDelete(below_vfs(vfs), name, sync_dir);
}

void register_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    Vfs& v = the_vfs();
    sql::configure_sqlite_library();
    sqlite3_initialize();
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) throw std::runtime_error("no default SQLite VFS");
    v.vfs = forwarding_vfs(real, kPowerCutVfsName.data(), sizeof(CutFile));
    v.vfs.xOpen = x_open;
    v.vfs.xDelete = x_delete;
    if (sqlite3_vfs_register(&v.vfs, 0) != SQLITE_OK) throw std::runtime_error("the power-cut VFS cannot be registered");
  });
}

}  // namespace

std::string power_cut_vfs_uri(const std::filesystem::path& database) {
  register_once();
  return "file:" + database.string() + "?vfs=" + std::string(kPowerCutVfsName);
}

sql::Connection open_through_power_cut_vfs(const std::filesystem::path& database) {
  auto conn = sql::Connection::open(power_cut_vfs_uri(database), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
  db::apply_connection_pragmas(conn);
  return conn;
}

void power_cut_sqlite_files() {
  Vfs& v = the_vfs();
  std::lock_guard lock(v.mutex);
  for (auto& [path, state] : v.files) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (auto it = state.overwritten.rbegin(); it != state.overwritten.rend(); ++it) {
      (void)::pwrite(fd, it->second.data(), it->second.size(), it->first);
    }
    (void)::ftruncate(fd, state.synced);
    ::close(fd);
    state.overwritten.clear();
  }
  v.cut = true;
}

void set_sqlite_flush_hook(std::function<void()> hook) {
  Vfs& v = the_vfs();
  std::lock_guard lock(v.mutex);
  v.after_flush = std::move(hook);
}

void fail_next_wal_commit_sync() {
  Vfs& v = the_vfs();
  std::lock_guard lock(v.mutex);
  v.fail_wal_sync = true;
  v.wal_sync_failed = false;
}

bool wal_sync_failed() {
  Vfs& v = the_vfs();
  std::lock_guard lock(v.mutex);
  return v.wal_sync_failed;
}

}  // namespace qm::testing_support
