#include "support/sync_counting_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "core/sqlite.h"

namespace qm::testing_support {

namespace {

std::atomic<std::uint64_t> sync_count{0};
std::atomic<std::uint64_t> journal_count{0};

sqlite3_vfs* below = nullptr;  // the VFS the layer forwards to, set once
sqlite3_vfs layer{};

// A file of the layer: its own header, followed by the file of the VFS below.
struct LayerFile {
  sqlite3_file base;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<LayerFile*>(f)->real(); }
const sqlite3_io_methods* methods(sqlite3_file* f) { return real(f)->pMethods; }

int layer_close(sqlite3_file* f) { return methods(f)->xClose(real(f)); }
int layer_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) { return methods(f)->xRead(real(f), out, n, at); }
int layer_write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  return methods(f)->xWrite(real(f), in, n, at);
}
int layer_truncate(sqlite3_file* f, sqlite3_int64 size) { return methods(f)->xTruncate(real(f), size); }
int layer_sync(sqlite3_file* f, int flags) {
  sync_count.fetch_add(1);
  return methods(f)->xSync(real(f), flags);
}
int layer_file_size(sqlite3_file* f, sqlite3_int64* size) { return methods(f)->xFileSize(real(f), size); }
int layer_lock(sqlite3_file* f, int level) { return methods(f)->xLock(real(f), level); }
int layer_unlock(sqlite3_file* f, int level) { return methods(f)->xUnlock(real(f), level); }
int layer_check_reserved(sqlite3_file* f, int* out) { return methods(f)->xCheckReservedLock(real(f), out); }
int layer_file_control(sqlite3_file* f, int op, void* arg) { return methods(f)->xFileControl(real(f), op, arg); }
int layer_sector_size(sqlite3_file* f) { return methods(f)->xSectorSize(real(f)); }
int layer_device(sqlite3_file* f) { return methods(f)->xDeviceCharacteristics(real(f)); }
int layer_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return methods(f)->xShmMap(real(f), region, size, extend, out);
}
int layer_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return methods(f)->xShmLock(real(f), offset, n, flags);
}
void layer_shm_barrier(sqlite3_file* f) { methods(f)->xShmBarrier(real(f)); }
int layer_shm_unmap(sqlite3_file* f, int remove) { return methods(f)->xShmUnmap(real(f), remove); }
int layer_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return methods(f)->xFetch(real(f), at, n, out);
}
int layer_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return methods(f)->xUnfetch(real(f), at, p); }

// Version 3, as the unix VFS's files are; the layer refuses a file whose methods are older.
const sqlite3_io_methods layer_methods = {
    3,           layer_close,       layer_read,     layer_write,         layer_truncate,
    layer_sync,  layer_file_size,   layer_lock,     layer_unlock,        layer_check_reserved,
    layer_file_control, layer_sector_size, layer_device, layer_shm_map, layer_shm_lock,
    layer_shm_barrier,  layer_shm_unmap,   layer_fetch,  layer_unfetch,
};

int layer_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<LayerFile*>(f);
  file->base.pMethods = nullptr;
  const int rc = below->xOpen(below, name, file->real(), flags, out_flags);
  if (rc != SQLITE_OK || file->real()->pMethods == nullptr) return rc;
  if (file->real()->pMethods->iVersion < 3) {
    file->real()->pMethods->xClose(file->real());
    return SQLITE_CANTOPEN;
  }
  if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) journal_count.fetch_add(1);
  file->base.pMethods = &layer_methods;
  return SQLITE_OK;
}
// A delete that syncs its folder is one more sync of the disk.
int layer_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (sync_dir != 0) sync_count.fetch_add(1);
  return below->xDelete(below, name, sync_dir);
}
int layer_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return below->xAccess(below, name, flags, out);
}
int layer_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return below->xFullPathname(below, name, n, out);
}
void* layer_dl_open(sqlite3_vfs*, const char* name) { return below->xDlOpen(below, name); }
void layer_dl_error(sqlite3_vfs*, int n, char* out) { below->xDlError(below, n, out); }
void (*layer_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return below->xDlSym(below, handle, symbol);
}
void layer_dl_close(sqlite3_vfs*, void* handle) { below->xDlClose(below, handle); }
int layer_randomness(sqlite3_vfs*, int n, char* out) { return below->xRandomness(below, n, out); }
int layer_sleep(sqlite3_vfs*, int us) { return below->xSleep(below, us); }
int layer_current_time(sqlite3_vfs*, double* out) { return below->xCurrentTime(below, out); }
int layer_last_error(sqlite3_vfs*, int n, char* out) { return below->xGetLastError(below, n, out); }
int layer_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return below->xCurrentTimeInt64(below, out); }

// The default VFS, found after the library is set up as the program's opens set it up.
sqlite3_vfs* default_vfs() {
  sql::configure_sqlite_library();
  return sqlite3_vfs_find(nullptr);
}

}  // namespace

SyncCountingVfs::SyncCountingVfs() : previous_(default_vfs()) {
  if (previous_ == nullptr || previous_ == &layer) throw std::logic_error("one SyncCountingVfs at a time");
  if (below == nullptr) {
    below = previous_;
    layer.iVersion = 2;
    layer.szOsFile = static_cast<int>(sizeof(LayerFile)) + below->szOsFile;
    layer.mxPathname = below->mxPathname;
    layer.zName = "qm-sync-counting";
    layer.xOpen = layer_open;
    layer.xDelete = layer_delete;
    layer.xAccess = layer_access;
    layer.xFullPathname = layer_full_pathname;
    layer.xDlOpen = layer_dl_open;
    layer.xDlError = layer_dl_error;
    layer.xDlSym = layer_dl_sym;
    layer.xDlClose = layer_dl_close;
    layer.xRandomness = layer_randomness;
    layer.xSleep = layer_sleep;
    layer.xCurrentTime = layer_current_time;
    layer.xGetLastError = layer_last_error;
    layer.xCurrentTimeInt64 = layer_current_time_int64;
  } else if (below != previous_) {
    throw std::logic_error("the default VFS changed under the sync-counting layer");
  }
  if (sqlite3_vfs_register(&layer, 1) != SQLITE_OK) throw std::runtime_error("cannot register the sync-counting VFS");
}

SyncCountingVfs::~SyncCountingVfs() { sqlite3_vfs_register(previous_, 1); }

DiskCounts SyncCountingVfs::counts() { return {sync_count.load(), journal_count.load()}; }

}  // namespace qm::testing_support
