// FailingFileSystem: the test double of the file-system seam (core/file_system.h). Every call goes to the
// real file system except the one chosen to fail, which returns the chosen errno and does nothing, the
// way a full disk or a denied permission would answer. It counts the calls of each kind, so a test can
// also check what a store asked for.
//
// Arm it before handing it to the code under test; the counters and the armed failure are atomic, so
// the code under test may call from any thread.
#pragma once

#include <array>
#include <atomic>

#include "core/file_system.h"

namespace qm {

class FailingFileSystem final : public FileSystem {
 public:
  // Makes the `occurrence`-th call of `call` from now on (1 = the next one) fail with `err`; the calls
  // before and after it go through. A new arming replaces the previous one.
  void fail(FileCall call, int err, int occurrence = 1);
  // Makes the `occurrence`-th call of any kind from now on (1 = the next one) fail with `err`, so that a
  // test can fail each step of a store in turn without knowing which kind of call it is. A new arming
  // replaces the previous one.
  void fail_nth(int err, int occurrence);
  // Removes the armed failure.
  void heal();
  // How many calls of this kind were made (failed ones included).
  int calls(FileCall call) const { return counts_[index(call)].load(); }
  // How many calls of any kind were made.
  int total_calls() const { return total_.load(); }
  // Whether the armed failure has happened.
  bool failed() const { return fired_.load(); }

  std::error_code open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) override;
  std::error_code read(int fd, std::span<std::uint8_t> bytes, std::size_t& got) override;
  // Counted and failed as a FileCall::Read.
  std::error_code pread(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes, std::size_t& got) override;
  std::error_code write(int fd, std::span<const std::uint8_t> bytes) override;
  std::error_code pwrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  // Counted and failed as a FileCall::Write.
  std::error_code write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) override;
  std::error_code fsync(int fd) override;
  std::error_code rename(int from_dir, const char* from, int to_dir, const char* to) override;
  // Counted and failed as a FileCall::Rename.
  std::error_code link(int from_dir, const char* from, int to_dir, const char* to) override;
  // Counted and failed as a FileCall::Rename.
  std::error_code link_open_file(int fd, int to_dir, const char* to) override;
  std::error_code unlink(int dir, const char* name) override;
  std::error_code make_directory(int dir, const char* name, mode_t mode) override;
  std::error_code remove_directory(int dir, const char* name) override;
  std::error_code sync_directory(int dir) override;

 private:
  static constexpr std::size_t kCalls = kFileCallKinds;
  static constexpr int kAnyCall = -2;  // armed_call_ for a failure counted over every kind
  static std::size_t index(FileCall call) { return static_cast<std::size_t>(call); }
  // Counts the call; the armed errno when this one is to fail, else empty.
  std::error_code intercept(FileCall call);

  std::array<std::atomic<int>, kCalls> counts_{};
  std::atomic<int> total_{0};
  std::atomic<int> armed_call_{-1};
  std::atomic<int> armed_at_{0};  // the count of that call at which it fails
  std::atomic<int> err_{0};
  std::atomic<bool> fired_{false};
};

}  // namespace qm
