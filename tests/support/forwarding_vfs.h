// The forwarding layer of a SQLite VFS test double: a VFS over another one (the one below) whose every
// call passes to it, for a double that watches or changes only a few calls. The double keeps its own
// file header, a struct that starts with SQLite's sqlite3_file and adds what it keeps per file; the file
// of the VFS below lies right behind that header. It builds its io methods from
// ForwardingFile<Header>::methods and its VFS from forwarding_vfs(), replacing the calls it watches and
// setting xOpen, which opens the file below with ForwardingFile<Header>::open_below.
#pragma once

#include <sqlite3.h>

#include <cstddef>

namespace qm::testing_support {

// The VFS a forwarding VFS passes its calls to.
inline sqlite3_vfs* below_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

template <class Header>
struct ForwardingFile {
  static sqlite3_file* below(sqlite3_file* f) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<Header*>(f) + 1);
  }
  static const sqlite3_io_methods* io(sqlite3_file* f) { return below(f)->pMethods; }

  // Opens `name` through the VFS below `vfs` as the file behind `f`'s header. `f` has no methods until
  // the double gives it its own, so a failed open leaves SQLite nothing to close.
  static int open_below(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    f->pMethods = nullptr;
    return below_vfs(vfs)->xOpen(below_vfs(vfs), name, below(f), flags, out_flags);
  }

  static int close(sqlite3_file* f) { return io(f)->xClose(below(f)); }
  static int read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) { return io(f)->xRead(below(f), out, n, at); }
  static int write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
    return io(f)->xWrite(below(f), in, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return io(f)->xTruncate(below(f), size); }
  static int sync(sqlite3_file* f, int flags) { return io(f)->xSync(below(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return io(f)->xFileSize(below(f), size); }
  static int lock(sqlite3_file* f, int level) { return io(f)->xLock(below(f), level); }
  static int unlock(sqlite3_file* f, int level) { return io(f)->xUnlock(below(f), level); }
  static int check_reserved(sqlite3_file* f, int* out) { return io(f)->xCheckReservedLock(below(f), out); }
  static int file_control(sqlite3_file* f, int op, void* arg) { return io(f)->xFileControl(below(f), op, arg); }
  static int sector_size(sqlite3_file* f) { return io(f)->xSectorSize(below(f)); }
  static int device(sqlite3_file* f) { return io(f)->xDeviceCharacteristics(below(f)); }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return io(f)->xShmMap(below(f), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return io(f)->xShmLock(below(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { io(f)->xShmBarrier(below(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return io(f)->xShmUnmap(below(f), remove); }
  static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return io(f)->xFetch(below(f), at, n, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return io(f)->xUnfetch(below(f), at, p); }

  // Version 3, every call forwarded: a file below with older methods must not be given these.
  static constexpr sqlite3_io_methods methods = {
      3,            close,       read,   write,   truncate, sync,        file_size, lock,  unlock, check_reserved,
      file_control, sector_size, device, shm_map, shm_lock, shm_barrier, shm_unmap, fetch, unfetch,
  };
};

// A version 2 VFS named `name` over `below` (kept as its pAppData) whose files are a header of
// `header_size` bytes, then the file below; every call but xOpen, which the double sets, passes to `below`.
sqlite3_vfs forwarding_vfs(sqlite3_vfs* below, const char* name, std::size_t header_size);

}  // namespace qm::testing_support
