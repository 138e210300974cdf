/*
 * Passes file-system calls to the real one, except for a single armed call that returns a chosen
 * error instead. Each override first asks intercept(), which counts the call by kind and in total
 * and compares the count with the armed position. Arming turns a relative occurrence into an
 * absolute count, so earlier calls do not matter.
 */
#include "support/failing_file_system.h"

namespace qm {

// counts_ is indexed by the enumerator's value, so RemoveDirectory has to stay last and
// kFileCallKinds has to grow with the enum.
static_assert(static_cast<std::size_t>(FileCall::RemoveDirectory) + 1 == kFileCallKinds, "one counter per call of the seam");

void FailingFileSystem::fail(FileCall call, int err, int occurrence) {
  err_ = err;
  // With 3 calls of this kind already made and occurrence 2, the fifth one fails.
  armed_at_ = counts_[index(call)].load() + occurrence;
  fired_ = false;
  // Stored last: when nothing was armed before, a thread that sees the armed kind also sees its
  // errno and position.
  armed_call_ = static_cast<int>(index(call));
}

void FailingFileSystem::fail_nth(int err, int occurrence) {
  err_ = err;
  // Counts over total_, so the kind of the failing call does not matter.
  armed_at_ = total_.load() + occurrence;
  fired_ = false;
  armed_call_ = kAnyCall;
}

// -1 matches no kind. The counters and fired_ keep their values.
void FailingFileSystem::heal() { armed_call_ = -1; }

std::error_code FailingFileSystem::intercept(FileCall call) {
  // Both counters advance even when nothing is armed, since later arming starts from them.
  const int n = ++counts_[index(call)];
  const int all = ++total_;
  const int armed = armed_call_.load();
  if (armed == kAnyCall) {
    // Equality rather than >= makes the failure happen once: later calls have counts past
    // armed_at_.
    if (all != armed_at_.load()) return {};
  } else if (armed != static_cast<int>(index(call)) || n != armed_at_.load()) {
    return {};
  }
  fired_ = true;
  // The errno must not be 0: such an error_code tests false, and the override would go on to the
  // real call.
  return {err_.load(), std::system_category()};
}

std::error_code FailingFileSystem::open(int dir, const char* name, int flags, mode_t mode, UniqueFd& out) {
  if (auto ec = intercept(FileCall::Open)) return ec;
  return posix_file_system().open(dir, name, flags, mode, out);
}

std::error_code FailingFileSystem::read(int fd, std::span<std::uint8_t> bytes, std::size_t& got) {
  // Cleared before intercept(), so an injected failure reports no bytes read.
  got = 0;
  if (auto ec = intercept(FileCall::Read)) return ec;
  return posix_file_system().read(fd, bytes, got);
}

std::error_code FailingFileSystem::pread(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes,
                                         std::size_t& got) {
  got = 0;
  if (auto ec = intercept(FileCall::Read)) return ec;
  return posix_file_system().pread(fd, offset, bytes, got);
}

std::error_code FailingFileSystem::write(int fd, std::span<const std::uint8_t> bytes) {
  if (auto ec = intercept(FileCall::Write)) return ec;
  return posix_file_system().write(fd, bytes);
}

std::error_code FailingFileSystem::pwrite(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto ec = intercept(FileCall::Write)) return ec;
  return posix_file_system().pwrite(fd, offset, bytes);
}

std::error_code FailingFileSystem::write_from(int fd, int in, std::uint64_t in_offset, std::uint64_t count) {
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

std::error_code FailingFileSystem::link(int from_dir, const char* from, int to_dir, const char* to) {
  // Shares the Rename counter, so a link moves an armed rename's position too.
  if (auto ec = intercept(FileCall::Rename)) return ec;
  return posix_file_system().link(from_dir, from, to_dir, to);
}

std::error_code FailingFileSystem::link_open_file(int fd, int to_dir, const char* to) {
  if (auto ec = intercept(FileCall::Rename)) return ec;
  return posix_file_system().link_open_file(fd, to_dir, to);
}

std::error_code FailingFileSystem::unlink(int dir, const char* name) {
  if (auto ec = intercept(FileCall::Unlink)) return ec;
  return posix_file_system().unlink(dir, name);
}

std::error_code FailingFileSystem::make_directory(int dir, const char* name, mode_t mode) {
  if (auto ec = intercept(FileCall::MakeDirectory)) return ec;
  return posix_file_system().make_directory(dir, name, mode);
}

std::error_code FailingFileSystem::remove_directory(int dir, const char* name) {
  if (auto ec = intercept(FileCall::RemoveDirectory)) return ec;
  return posix_file_system().remove_directory(dir, name);
}

std::error_code FailingFileSystem::sync_directory(int dir) {
  // A kind apart from Fsync: arming that one leaves directory syncs alone.
  if (auto ec = intercept(FileCall::SyncDirectory)) return ec;
  return posix_file_system().sync_directory(dir);
}

}  // namespace qm
