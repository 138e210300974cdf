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

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw map_errno(errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
}  // namespace

void sync_directory(const std::filesystem::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) throw map_errno(errno);
  if (::fsync(d.fd) != 0) throw map_errno(errno);
}

void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                       const AtomicWriteOptions& options) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp = dir / ("." + path.filename().string() + "." + hex_lower(random_bytes(6)) + ".tmp");
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
              static_cast<mode_t>(options.mode))};
  if (f.fd < 0) throw map_errno(errno);
  try {
    // The umask must not widen or narrow what was asked for.
    if (::fchmod(f.fd, static_cast<mode_t>(options.mode)) != 0) throw map_errno(errno);
    write_all(f.fd, bytes.data(), bytes.size());
    if (::fsync(f.fd) != 0) throw map_errno(errno);
    if (::close(f.fd) != 0) {
      f.fd = -1;
      throw map_errno(errno);
    }
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw map_errno(errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (options.sync_directory) sync_directory(dir);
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

namespace {

bool is_existing_directory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Returns 0 or the errno of the failure; an existing directory counts as success.
int create_one(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return 0;
  const int err = errno;
  if (is_existing_directory(p)) return 0;
  return err;
}

// Parents first, as far as they are missing; the directory itself last.
int create_all(const std::filesystem::path& p) {
  if (p.empty()) return 0;
  const int first = create_one(p);
  if (first != ENOENT) return first;
  const std::filesystem::path parent = p.parent_path();
  if (parent.empty() || parent == p) return first;
  if (const int err = create_all(parent)) return err;
  return create_one(p);
}

}  // namespace

void create_private_directories(const std::filesystem::path& path) {
  if (const int err = create_all(path)) throw map_errno(err);
}

}  // namespace qm
