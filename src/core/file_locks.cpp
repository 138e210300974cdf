#include "core/file_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "core/utf8.h"

namespace qm {

bool lock_unsupported(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

std::string file_system_type(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const std::string device = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
  // Each line: id, parent id, major:minor, root, mount point, options, optional fields, "-", type, source, ...
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    if (!(fields >> id >> parent >> numbers) || numbers != device) continue;
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string type;
    if (rest >> type) return type;
  }
  return {};
}

CommandError locks_unsupported_error(const std::filesystem::path& folder, int error) {
  const std::string type = file_system_type(folder);
  return map_errno(
      error, fmt::format("The data folder {} is on a file system{} that cannot lock files ({}): Quiremark keeps "
                         "its data only on a file system that can, such as a local disk, or a network file "
                         "system whose lock service runs",
                         utf8_lossy(folder.native()), type.empty() ? "" : fmt::format(" ({})", type),
                         io_error_text(std::error_code(error, std::system_category()))));
}

void check_record_locks(const std::filesystem::path& file, const std::filesystem::path& folder) {
  // A file the probe makes (0644 less the umask, as SQLite makes a database file) goes again, once its
  // descriptor is closed (a network file system would keep a file removed while open under a hidden
  // name): SQLite makes its own.
  bool made = false;
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) {
    fd = UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    made = fd.get() >= 0;
  }
  if (fd.get() < 0) return;
  const auto done = [&] {
    fd.close();
    if (made) ::unlink(file.c_str());
  };
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  int rc = 0;
  while ((rc = ::fcntl(fd.get(), F_OFD_SETLK, &lock)) != 0 && errno == EINTR) {
  }
  if (rc == 0) {
    lock.l_type = F_UNLCK;
    (void)::fcntl(fd.get(), F_OFD_SETLK, &lock);
    return done();
  }
  const int ofd_error = errno;
  if (!lock_unsupported(ofd_error)) return done();
  // A file system could refuse the locks of an open file alone: the test of SQLite's own kind of lock
  // must fail too before the start is refused. It takes no lock.
  lock.l_type = F_RDLCK;
  while ((rc = ::fcntl(fd.get(), F_GETLK, &lock)) != 0 && errno == EINTR) {
  }
  const int classic_error = errno;
  done();
  if (rc != 0 && lock_unsupported(classic_error)) throw locks_unsupported_error(folder, ofd_error);
}

}  // namespace qm
