#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/command_error.h"
#include "core/hex.h"
#include "core/random.h"

namespace qm {

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void sync_directory_through(FileSystem& fs, const std::filesystem::path& dir) {
  UniqueFd d;
  if (auto ec = fs.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY, 0, d)) throw map_io_error(ec);
  if (auto ec = fs.sync_directory(d.get())) throw map_io_error(ec);
}
}  // namespace

void sync_directory(const std::filesystem::path& dir) { sync_directory_through(posix_file_system(), dir); }

void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                       const AtomicWriteOptions& options) {
  FileSystem& fs = options.file_system ? *options.file_system : posix_file_system();
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp = dir / ("." + path.filename().string() + "." + hex_lower(random_bytes(6)) + ".tmp");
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
  if (options.sync_directory) sync_directory_through(fs, dir);
}

void write_file_atomic(const std::filesystem::path& path, std::string_view text,
                       const AtomicWriteOptions& options) {
  write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

std::string read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw map_errno(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw map_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace qm
