/*
 * Counts calls to the file system by kind and makes one chosen call fail with a chosen errno,
 * while the others go on to the real file system. Each forwarding method asks intercept first and
 * returns its error before anything real happens, so an injected failure leaves the disk
 * untouched.
 */
#include "core/failing_file_system.h"

namespace qm {

static_assert(static_cast<std::size_t>(FileCall::SyncDirectory) + 1 == 6, "one counter per call of the seam");

// With 3 writes counted so far and an occurrence of 2, the target is 5: the fourth write passes
// and the fifth fails. An occurrence of 1 means the very next call.
void FailingFileSystem::fail(FileCall call, int err, int occurrence) {
  err_ = err;
  armed_at_ = counts_[index(call)].load() + occurrence;
  fired_ = false;
  // Stored last, since intercept looks at this first: a call that matches it then finds the new
  // error and target in place.
  armed_call_ = static_cast<int>(index(call));
}

void FailingFileSystem::heal() { armed_call_ = -1; }

std::error_code FailingFileSystem::intercept(FileCall call) {
  const int n = ++counts_[index(call)];
  // The count must match exactly, so the failure strikes once and later calls pass without heal.
  if (armed_call_.load() != static_cast<int>(index(call)) || n != armed_at_.load()) return {};
  fired_ = true;
  return {err_.load(), std::system_category()};
}

std::error_code FailingFileSystem::open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) {
  if (auto ec = intercept(FileCall::Open)) return ec;
  return posix_file_system().open(dir, name, flags, mode, out);
}

std::error_code FailingFileSystem::write(int fd, std::span<const std::uint8_t> bytes) {
  if (auto ec = intercept(FileCall::Write)) return ec;
  return posix_file_system().write(fd, bytes);
}

std::error_code FailingFileSystem::write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) {
  // Shares the counter of write, so an occurrence counts both kinds together.
  if (auto ec = intercept(FileCall::Write)) return ec;
  return posix_file_system().write_from(fd, in, in_offset, count);
}

std::error_code FailingFileSystem::fsync(int fd) {
  if (auto ec = intercept(FileCall::Fsync)) return ec;
  return posix_file_system().fsync(fd);
}

std::error_code FailingFileSystem::rename(int from_dir, const char* from, int to_dir, const char* to) {
  if (auto ec = intercept(FileCall::Rename)) return ec;
  return posix_file_system().rename(from_dir, from, to_dir, to);
}

std::error_code FailingFileSystem::unlink(int dir, const char* name) {
  if (auto ec = intercept(FileCall::Unlink)) return ec;
  return posix_file_system().unlink(dir, name);
}

std::error_code FailingFileSystem::sync_directory(int dir) {
  if (auto ec = intercept(FileCall::SyncDirectory)) return ec;
  return posix_file_system().sync_directory(dir);
}

}  // namespace qm
