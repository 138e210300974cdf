#include "support/sync_counting_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

#include "core/sqlite.h"
#include "support/forwarding_vfs.h"

namespace qm::testing_support {

namespace {

std::atomic<std::uint64_t> sync_count{0};
std::atomic<std::uint64_t> journal_count{0};

sqlite3_vfs layer{};  // set up once, over the default VFS of the first SyncCountingVfs

// The layer keeps nothing of its own per file.
struct LayerFile {
  sqlite3_file base;
};
using LayerForward = ForwardingFile<LayerFile>;

int layer_sync(sqlite3_file* f, int flags) {
  sync_count.fetch_add(1);
  return LayerForward::sync(f, flags);
}

// Version 3, as the unix VFS's files are; the layer refuses a file whose methods are older.
constexpr sqlite3_io_methods layer_methods = [] {
  sqlite3_io_methods m = LayerForward::methods;
  m.xSync = layer_sync;
  return m;
}();

int layer_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  const int rc = LayerForward::open_below(vfs, name, f, flags, out_flags);
  sqlite3_file* real = LayerForward::below(f);
  if (rc != SQLITE_OK || real->pMethods == nullptr) return rc;
  if (real->pMethods->iVersion < 3) {
    real->pMethods->xClose(real);
    return SQLITE_CANTOPEN;
  }
  if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) journal_count.fetch_add(1);
  f->pMethods = &layer_methods;
  return SQLITE_OK;
}
// A delete that syncs its folder is one more sync of the disk.
int layer_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  if (sync_dir != 0) sync_count.fetch_add(1);
  return below_vfs(vfs)->xDelete(below_vfs(vfs), name, sync_dir);
}

// The default VFS, found after the library is set up as the program's opens set it up.
sqlite3_vfs* default_vfs() {
  sql::configure_sqlite_library();
  return sqlite3_vfs_find(nullptr);
}

}  // namespace

SyncCountingVfs::SyncCountingVfs() : previous_(default_vfs()) {
  if (previous_ == nullptr || previous_ == &layer) throw std::logic_error("one SyncCountingVfs at a time");
  if (layer.zName == nullptr) {
    layer = forwarding_vfs(previous_, "qm-sync-counting", sizeof(LayerFile));
    layer.xOpen = layer_open;
    layer.xDelete = layer_delete;
  } else if (below_vfs(&layer) != previous_) {
    throw std::logic_error("the default VFS changed under the sync-counting layer");
  }
  if (sqlite3_vfs_register(&layer, 1) != SQLITE_OK) throw std::runtime_error("cannot register the sync-counting VFS");
}

SyncCountingVfs::~SyncCountingVfs() { sqlite3_vfs_register(previous_, 1); }

DiskCounts SyncCountingVfs::counts() { return {sync_count.load(), journal_count.load()}; }

}  // namespace qm::testing_support
