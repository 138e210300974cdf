// The two sides of a write's folder flushes, through the file-system seam: the real file system with its
// folder flushes counted, and the same without them (each folder flush answered at once, unmade), which is
// what the write cost before its folders were made durable. A benchmark runs a write through both in one
// run and reports the ratio and the count of folder flushes per write.
#pragma once

#include <atomic>

#include "support/forwarding_file_system.h"

namespace qm::bench {

class FolderFlushSeam final : public testing_support::ForwardingFileSystem {
 public:
  explicit FolderFlushSeam(bool flush_folders) : flush_folders_(flush_folders) {}
  std::error_code sync_directory(int dir) override {
    ++folder_flushes_;
    return flush_folders_ ? target().sync_directory(dir) : std::error_code();
  }
  // Folder flushes asked for (made or not) since the last take.
  int take_folder_flushes() { return folder_flushes_.exchange(0); }

 private:
  bool flush_folders_;
  std::atomic<int> folder_flushes_{0};
};

}  // namespace qm::bench
