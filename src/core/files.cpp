#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/command_error.h"
#include "core/folder_flushes.h"
#include "core/hex.h"
#include "core/random.h"

namespace qm {

namespace {

// The plain loop of copy_file_bytes reads and writes in pieces of this size.
constexpr std::size_t kCopyBufferSize = 1'048'576;
// One in-place copy call moves at most this much, so that a huge count never overflows the call's size.
constexpr std::uint64_t kKernelCopyPiece = 1'073'741'824;
// From this size on write_all_from_pages splices, through a pipe of kSplicePipeSize where the system
// allows one that large (the default of 64 KiB only means more calls).
constexpr std::size_t kSpliceMinimum = std::size_t{1} << 20;
constexpr int kSplicePipeSize = 1 << 20;
// How often a taken temporary name is drawn again before the creation gives up.
constexpr int kTempNameAttempts = 100;

// The answers of a file system (or an older kernel) that cannot make a file without a name (O_TMPFILE).
bool nameless_files_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// The errors of copy_file_range that say "not between these two files", not "the copy failed".
bool kernel_copy_unsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF || err == EPERM ||
         err == ETXTBSY;
}

}  // namespace

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

std::error_code write_all_from_pages(int fd, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSpliceMinimum) return write_all(fd, bytes);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return write_all(fd, bytes);
  const UniqueFd from(ends[0]), into(ends[1]);
  (void)::fcntl(into.get(), F_SETPIPE_SZ, kSplicePipeSize);
  // `bytes` is what has not reached the file yet. The pipe only ever holds pages of it, and is emptied
  // into the file before more are put in, and closed (dropping what it holds) before the call returns.
  // Should a splice fail, plain writes take over from the first byte not in the file, and report the
  // failure if it was the file's (a full disk fails them alike).
  while (!bytes.empty()) {
    iovec piece{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    const ssize_t given = ::vmsplice(into.get(), &piece, 1, 0);
    if (given < 0 && errno == EINTR) continue;
    if (given <= 0) return write_all(fd, bytes);
    for (auto left = static_cast<std::size_t>(given); left > 0;) {
      const ssize_t n = ::splice(from.get(), nullptr, fd, nullptr, left, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return write_all(fd, bytes);
      left -= static_cast<std::size_t>(n);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::error_code pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return {};
}

std::error_code pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes, std::size_t& got) {
  got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return {};
}

std::error_code copy_file_bytes(int in, std::optional<std::uint64_t> in_offset, int out, std::uint64_t out_offset,
                                std::uint64_t max_bytes, std::uint64_t& copied) {
  copied = 0;
  auto in_pos = static_cast<loff_t>(in_offset.value_or(0));
  auto out_pos = static_cast<loff_t>(out_offset);
  bool in_place = true;
  while (in_place && copied < max_bytes) {
    const auto want = static_cast<std::size_t>(std::min(max_bytes - copied, kKernelCopyPiece));
    const ssize_t n = ::copy_file_range(in, in_offset ? &in_pos : nullptr, out, &out_pos, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!kernel_copy_unsupported(errno)) return last_system_error();
      in_place = false;
    } else if (n == 0) {
      // The end of the file, unless nothing came at all: a file whose size the system does not know
      // (procfs, sysfs) answers 0 here while read() still gives its bytes.
      if (copied > 0) return {};
      in_place = false;
    } else {
      copied += static_cast<std::uint64_t>(n);
    }
  }
  if (copied >= max_bytes) return {};

  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferSize);
  while (copied < max_bytes) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes - copied, kCopyBufferSize));
    const ssize_t r = in_offset ? ::pread(in, buf.get(), want, in_pos) : ::read(in, buf.get(), want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (r == 0) break;
    in_pos += r;
    if (auto ec = pwrite_all(out, std::span(buf.get(), static_cast<std::size_t>(r)), static_cast<std::uint64_t>(out_pos)))
      return ec;
    out_pos += r;
    copied += static_cast<std::uint64_t>(r);
  }
  return {};
}

bool ends_in_temp_name(std::string_view name) {
  const std::size_t tail = kTempNamePrefix.size() + kTempNameDrawnLength;
  if (name.size() < tail || name.substr(name.size() - tail, kTempNamePrefix.size()) != kTempNamePrefix) return false;
  const std::string_view drawn = name.substr(name.size() - kTempNameDrawnLength);
  return std::all_of(drawn.begin(), drawn.end(), [](char c) { return is_ascii_alnum(c); });
}

std::string temp_name_from_bytes(std::span<const std::uint8_t> bytes) {
  std::string name(kTempNamePrefix);
  for (const std::uint8_t b : bytes.first(kTempNameDrawnLength)) name += alphanumeric_of(b);
  return name;
}

std::error_code make_under_temp_name(std::string& name, const std::function<std::error_code(const char*)>& make,
                                     std::string_view prefix) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    name = std::string(prefix) + std::string(kTempNamePrefix) + random_alphanumeric(kTempNameDrawnLength);
    const std::error_code ec = make(name.c_str());
    if (ec.value() != EEXIST) return ec;
  }
  return {EEXIST, std::system_category()};
}

NamedTempFile create_temp_file_in(int dir_fd, mode_t mode, FileSystem& fs) {
  NamedTempFile tmp;
  const std::error_code ec = make_under_temp_name(tmp.name, [&](const char* name) {
    return fs.open(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, tmp.fd);
  });
  if (ec) throw map_errno(ec.value());
  return tmp;
}

NamedTempFile create_unnamed_file_in(int dir_fd, mode_t mode, const std::string& fallback_name, FileSystem& fs) {
  UniqueFd fd;
  std::error_code ec = fs.open(dir_fd, ".", O_RDWR | O_TMPFILE, mode, fd);
  if (!ec) return {std::move(fd), std::string()};
  if (!nameless_files_unsupported(ec.value())) throw map_errno(ec.value());
  ec = fs.open(dir_fd, fallback_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, fd);
  if (ec) throw map_errno(ec.value());
  return {std::move(fd), fallback_name};
}

std::error_code each_together(std::size_t count, const std::function<std::error_code(std::size_t)>& call) {
  std::vector<std::error_code> results(count);
  std::atomic<std::size_t> next{0};
  const auto run_rest = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) results[i] = call(i);
  };
  {
    // Plain threads joined by hand (not std::jthread, which the fuzz targets' standard library lacks).
    std::vector<std::thread> helpers;
    struct JoinAll {
      std::vector<std::thread>& threads;
      ~JoinAll() {
        for (std::thread& t : threads) t.join();
      }
    } join_all{helpers};
    const std::size_t wanted = std::min(count, kParallelFlushes);
    try {
      for (std::size_t i = 1; i < wanted; ++i) helpers.emplace_back(run_rest);
    } catch (const std::system_error&) {
      // No thread to spare: the calls left are made on this one, which only takes longer.
    }
    run_rest();
  }  // the helpers are joined here
  for (const std::error_code& ec : results) {
    if (ec) return ec;
  }
  return {};
}

std::error_code fsync_each(std::span<const int> fds, FileSystem& fs) {
  return each_together(fds.size(), [&](std::size_t i) { return fs.fsync(fds[i]); });
}

std::chrono::system_clock::time_point content_changed_at(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

FileStamp file_stamp_of(const struct stat& st) {
  const auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

UniqueFd create_anonymous_file(const std::filesystem::path& dir) {
  // O_EXCL: the file can never be given a name later.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() >= 0) return fd;
  if (!nameless_files_unsupported(errno)) throw map_errno(errno);
  // A file system without nameless files: a fresh name, removed at once so the descriptor is all there is.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) throw map_errno(errno);
  NamedTempFile named = create_temp_file_in(d.get(), 0600);
  if (::unlinkat(d.get(), named.name.c_str(), 0) != 0) throw map_errno(errno);
  return std::move(named.fd);
}

void sync_directory(const std::filesystem::path& dir, FileSystem& fs) {
  FolderFlushes flushes(fs);
  if (auto ec = flushes.changed(dir)) throw map_io_error(ec);
  if (auto ec = flushes.flush()) throw map_io_error(ec);
}

namespace {
// The random part of a temporary name: this many bytes, in hexadecimal.
constexpr std::size_t kAtomicTempRandomBytes = 6;
constexpr std::string_view kAtomicTempSuffix = ".tmp";
}  // namespace

std::optional<std::string_view> atomic_write_target_of(std::string_view temp_name) {
  constexpr std::size_t kRandomDigits = 2 * kAtomicTempRandomBytes;
  constexpr std::size_t kAround = 1 + 1 + kRandomDigits + kAtomicTempSuffix.size();  // ".", ".", digits, ".tmp"
  if (temp_name.size() <= kAround || !temp_name.starts_with('.') || !temp_name.ends_with(kAtomicTempSuffix))
    return std::nullopt;
  const std::size_t digits_at = temp_name.size() - kAtomicTempSuffix.size() - kRandomDigits;
  const std::string_view digits = temp_name.substr(digits_at, kRandomDigits);
  if (temp_name[digits_at - 1] != '.' || !std::all_of(digits.begin(), digits.end(), is_lower_hex_digit))
    return std::nullopt;
  return temp_name.substr(1, temp_name.size() - kAround);
}

void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                       const AtomicWriteOptions& options) {
  FileSystem& fs = options.file_system ? *options.file_system : posix_file_system();
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp = dir / ("." + path.filename().string() + "." +
                                     hex_lower(random_bytes(kAtomicTempRandomBytes)) + std::string(kAtomicTempSuffix));
  UniqueFd f;
  if (auto ec = fs.open(AT_FDCWD, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                        static_cast<mode_t>(options.mode), f))
    throw map_io_error(ec);
  try {
    // The umask must not widen or narrow what was asked for.
    if (::fchmod(f.get(), static_cast<mode_t>(options.mode)) != 0) throw map_errno(errno);
    if (auto ec = fs.write(f.get(), bytes)) throw map_io_error(ec);
    if (auto ec = fs.fsync(f.get())) throw map_io_error(ec);
    if (f.close() != 0) throw map_errno(errno);
    if (auto ec = fs.rename(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str())) throw map_io_error(ec);
  } catch (...) {
    (void)fs.unlink(AT_FDCWD, tmp.c_str());  // best effort: the failure reported is the write's
    throw;
  }
  if (options.sync_directory) sync_directory(dir, fs);
}

void write_file_atomic(const std::filesystem::path& path, std::string_view text,
                       const AtomicWriteOptions& options) {
  write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

namespace {
std::string read_to_end(const UniqueFd& f) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw map_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace

std::string read_file(const std::filesystem::path& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) throw map_errno(errno);
  return read_to_end(f);
}

std::expected<UniqueFd, RegularFileFailure> open_regular_file(const char* path, const RegularFileOpen& how) {
  auto system_failure = [](std::error_code ec) { return std::unexpected(RegularFileFailure{io_error_text(ec), ec}); };
  FileSystem& fs = how.fs ? *how.fs : posix_file_system();
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (how.follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd;
  if (const std::error_code ec = fs.open(how.dir, path, flags, 0, fd)) return system_failure(ec);
  struct stat own {};
  struct stat& info = how.info ? *how.info : own;
  if (::fstat(fd.get(), &info) != 0) return system_failure(last_system_error());
  if (!S_ISREG(info.st_mode))
    return std::unexpected(RegularFileFailure{std::string(kNotARegularFileText), std::nullopt});
  return fd;
}

std::string read_regular_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path.c_str());
  if (!opened) {
    if (opened.error().system) throw map_io_error(*opened.error().system);
    throw internal_error(std::move(opened.error().reason));
  }
  return read_to_end(*opened);
}

std::error_code make_private_directory(int dir, const char* name, FileSystem& fs) {
  if (const std::error_code ec = fs.make_directory(dir, name, 0700)) return ec;
  // The mode is set through a descriptor of the folder, not by name: whoever may write `dir` can put a link
  // or a file in its place meanwhile, and a chmod by name would follow the link to what it names.
  UniqueFd made;
  std::error_code ec = fs.open(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, made);
  if (!ec && ::fchmod(made.get(), 0700) != 0) ec = last_system_error();
  // A failure makes nothing, as the callers count on; best effort, and only ever an empty folder: a link or a
  // file put at the name is not one, and stays.
  if (ec) (void)fs.remove_directory(dir, name);
  return ec;
}

namespace {

bool is_existing_directory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Returns 0 or the errno of the failure; a directory that was there already counts as success. Only a taken
// name says so: after any other failure (the mode that could not be set, a link put in the new folder's
// place) a directory seen at the path is not the one asked for. A folder made here has its parent
// remembered in `made`, to be flushed once the whole chain stands.
int create_one(FileSystem& fs, const std::filesystem::path& p, FolderFlushes& made) {
  const std::error_code ec = make_private_directory(AT_FDCWD, p.c_str(), fs);
  if (!ec) {
    const std::filesystem::path parent = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    return made.changed(parent).value();
  }
  if (ec.value() == EEXIST && is_existing_directory(p)) return 0;
  return ec.value();
}

// Parents first, as far as they are missing; the directory itself last.
int create_all(FileSystem& fs, const std::filesystem::path& p, FolderFlushes& made) {
  if (p.empty()) return 0;
  const int first = create_one(fs, p, made);
  if (first != ENOENT) return first;
  const std::filesystem::path parent = p.parent_path();
  if (parent.empty() || parent == p) return first;
  if (const int err = create_all(fs, parent, made)) return err;
  return create_one(fs, p, made);
}

}  // namespace

std::error_code make_private_directories(const std::filesystem::path& path, FileSystem& fs) {
  FolderFlushes made(fs);
  if (const int err = create_all(fs, path, made)) return {err, std::system_category()};
  // Each new folder durable in its parent, from the first folder that was there down, before anything is
  // put in the last one.
  return made.flush();
}

void create_private_directories(const std::filesystem::path& path, FileSystem& fs) {
  if (const std::error_code ec = make_private_directories(path, fs)) throw map_io_error(ec);
}

}  // namespace qm
