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
  sqlite3_vfs* real = nullptr;
  sqlite3_vfs vfs{};
};

Vfs& the_vfs() {
  static Vfs v;
  return v;
}

// The VFS's file: SQLite's header, then the real VFS's file right behind it.
struct CutFile {
  sqlite3_file base;
  std::string* path;  // null for a file without a name
  bool wal;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

CutFile* cut(sqlite3_file* f) { return reinterpret_cast<CutFile*>(f); }

// The bytes of [from, to) as the file holds them now (zeros past its end).
std::string bytes_at(CutFile* f, sqlite3_int64 from, sqlite3_int64 to) {
  std::string out(static_cast<std::size_t>(to - from), '\0');
  if (!out.empty()) (void)f->real()->pMethods->xRead(f->real(), out.data(), static_cast<int>(out.size()), from);
  return out;
}

int x_close(sqlite3_file* f) {
  CutFile* c = cut(f);
  const int rc = c->real()->pMethods->xClose(c->real());
  delete c->path;
  c->path = nullptr;
  return rc;
}
int x_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  return cut(f)->real()->pMethods->xRead(cut(f)->real(), buf, amt, off);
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
  return c->real()->pMethods->xWrite(c->real(), buf, amt, off);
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
  return c->real()->pMethods->xTruncate(c->real(), size);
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
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return cut(f)->real()->pMethods->xFileSize(cut(f)->real(), size); }
int x_lock(sqlite3_file* f, int level) { return cut(f)->real()->pMethods->xLock(cut(f)->real(), level); }
int x_unlock(sqlite3_file* f, int level) { return cut(f)->real()->pMethods->xUnlock(cut(f)->real(), level); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return cut(f)->real()->pMethods->xCheckReservedLock(cut(f)->real(), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return cut(f)->real()->pMethods->xFileControl(cut(f)->real(), op, arg);
}
int x_sector_size(sqlite3_file* f) { return cut(f)->real()->pMethods->xSectorSize(cut(f)->real()); }
int x_device(sqlite3_file* f) { return cut(f)->real()->pMethods->xDeviceCharacteristics(cut(f)->real()); }
int x_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return cut(f)->real()->pMethods->xShmMap(cut(f)->real(), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return cut(f)->real()->pMethods->xShmLock(cut(f)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { cut(f)->real()->pMethods->xShmBarrier(cut(f)->real()); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  return cut(f)->real()->pMethods->xShmUnmap(cut(f)->real(), delete_flag);
}

// Version 2: no memory-mapped pages, so that every write passes through x_write.
const sqlite3_io_methods kCutMethods = {
    2,           x_close,        x_read,       x_write,       x_truncate,   x_sync,        x_file_size,
    x_lock,      x_unlock,       x_check_reserved, x_file_control, x_sector_size, x_device,
    x_shm_map,   x_shm_lock,     x_shm_barrier, x_shm_unmap,  nullptr,      nullptr,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  Vfs& v = the_vfs();
  CutFile* c = cut(f);
  c->base.pMethods = nullptr;
  c->path = nullptr;
  c->wal = false;
  const int rc = v.real->xOpen(v.real, name, c->real(), flags, out_flags);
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
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  Vfs& v = the_vfs();
  {
    std::lock_guard lock(v.mutex);
    if (v.cut) return SQLITE_IOERR_DELETE;
    v.files.erase(name);
  }
  return v.real->xDelete(v.real, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return the_vfs().real->xAccess(the_vfs().real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return the_vfs().real->xFullPathname(the_vfs().real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return the_vfs().real->xDlOpen(the_vfs().real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { the_vfs().real->xDlError(the_vfs().real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) { return the_vfs().real->xDlSym(the_vfs().real, lib, sym); }
void x_dl_close(sqlite3_vfs*, void* lib) { the_vfs().real->xDlClose(the_vfs().real, lib); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return the_vfs().real->xRandomness(the_vfs().real, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return the_vfs().real->xSleep(the_vfs().real, us); }
int x_current_time(sqlite3_vfs*, double* out) { return the_vfs().real->xCurrentTime(the_vfs().real, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) { return the_vfs().real->xGetLastError(the_vfs().real, n, out); }
int x_current_time_64(sqlite3_vfs*, sqlite3_int64* out) {
  return the_vfs().real->xCurrentTimeInt64(the_vfs().real, out);
}

void register_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    Vfs& v = the_vfs();
    sql::configure_sqlite_library();
    sqlite3_initialize();
    v.real = sqlite3_vfs_find(nullptr);
    if (v.real == nullptr) throw std::runtime_error("no default SQLite VFS");
    sqlite3_vfs& vfs = v.vfs;
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(CutFile)) + v.real->szOsFile;
    vfs.mxPathname = v.real->mxPathname;
    vfs.zName = kPowerCutVfsName.data();
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("the power-cut VFS cannot be registered");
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
