// What SQLite asks of the disk, counted: while a SyncCountingVfs lives it is SQLite's default VFS, a thin
// layer over the one that was the default, and every database file opened without naming a VFS goes
// through it. It counts the syncs (fsync or fdatasync) asked of those files and of their folders (a
// journal deleted with its folder synced) and the rollback journals opened as files. Counts are process-wide and only grow; take the difference around the work measured.
// Files opened through it stay usable after it goes (the layer's functions are static); one at a time.
#pragma once

#include <cstdint>
#include <ostream>

struct sqlite3_vfs;

namespace qm::testing_support {

struct DiskCounts {
  std::uint64_t syncs = 0;
  std::uint64_t journal_files = 0;
  DiskCounts operator-(const DiskCounts& earlier) const {
    return {syncs - earlier.syncs, journal_files - earlier.journal_files};
  }
  friend bool operator==(const DiskCounts&, const DiskCounts&) = default;
  friend void PrintTo(const DiskCounts& c, std::ostream* os) {
    *os << "{syncs " << c.syncs << ", journal files " << c.journal_files << "}";
  }
};

class SyncCountingVfs {
 public:
  SyncCountingVfs();
  ~SyncCountingVfs();
  SyncCountingVfs(const SyncCountingVfs&) = delete;
  SyncCountingVfs& operator=(const SyncCountingVfs&) = delete;

  static DiskCounts counts();

 private:
  sqlite3_vfs* previous_ = nullptr;
};

}  // namespace qm::testing_support
