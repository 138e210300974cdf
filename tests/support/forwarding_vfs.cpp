/*
 * Builds a SQLite VFS object whose calls, apart from xOpen, go to another VFS. forwarding_vfs()
 * stores that VFS in pAppData, and the forwarders fetch it from there through below_vfs() on each
 * call, so they keep no state of their own. Results and output buffers come back unchanged.
 */
#include "support/forwarding_vfs.h"

namespace qm::testing_support {

namespace {

// Like the other forwarders, hands over the VFS below as the first argument instead of `vfs`,
// because a VFS method may read its own pAppData from that object.
int forward_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return below_vfs(vfs)->xDelete(below_vfs(vfs), name, sync_dir);
}
int forward_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return below_vfs(vfs)->xAccess(below_vfs(vfs), name, flags, out);
}
int forward_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return below_vfs(vfs)->xFullPathname(below_vfs(vfs), name, n, out);
}
void* forward_dl_open(sqlite3_vfs* vfs, const char* name) { return below_vfs(vfs)->xDlOpen(below_vfs(vfs), name); }
void forward_dl_error(sqlite3_vfs* vfs, int n, char* out) { below_vfs(vfs)->xDlError(below_vfs(vfs), n, out); }
void (*forward_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return below_vfs(vfs)->xDlSym(below_vfs(vfs), handle, symbol);
}
void forward_dl_close(sqlite3_vfs* vfs, void* handle) { below_vfs(vfs)->xDlClose(below_vfs(vfs), handle); }
int forward_randomness(sqlite3_vfs* vfs, int n, char* out) {
  return below_vfs(vfs)->xRandomness(below_vfs(vfs), n, out);
}
int forward_sleep(sqlite3_vfs* vfs, int us) { return below_vfs(vfs)->xSleep(below_vfs(vfs), us); }
int forward_current_time(sqlite3_vfs* vfs, double* out) { return below_vfs(vfs)->xCurrentTime(below_vfs(vfs), out); }
int forward_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return below_vfs(vfs)->xGetLastError(below_vfs(vfs), n, out);
}
int forward_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return below_vfs(vfs)->xCurrentTimeInt64(below_vfs(vfs), out);
}

}  // namespace

sqlite3_vfs forwarding_vfs(sqlite3_vfs* below, const char* name, std::size_t header_size) {
  sqlite3_vfs vfs{};
  // Version 2 is what makes SQLite consider xCurrentTimeInt64; `below` must therefore implement it
  // too.
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per open file: a 16-byte header over a 120-byte file gives
  // 136.
  vfs.szOsFile = static_cast<int>(header_size) + below->szOsFile;
  vfs.mxPathname = below->mxPathname;
  // Only the pointer is kept, so the name must outlive the VFS.
  vfs.zName = name;
  vfs.pAppData = below;
  vfs.xDelete = forward_delete;
  vfs.xAccess = forward_access;
  vfs.xFullPathname = forward_full_pathname;
  vfs.xDlOpen = forward_dl_open;
  vfs.xDlError = forward_dl_error;
  vfs.xDlSym = forward_dl_sym;
  vfs.xDlClose = forward_dl_close;
  vfs.xRandomness = forward_randomness;
  vfs.xSleep = forward_sleep;
  vfs.xCurrentTime = forward_current_time;
  vfs.xGetLastError = forward_last_error;
  vfs.xCurrentTimeInt64 = forward_current_time_int64;
  return vfs;
}

}  // namespace qm::testing_support
