#include "gtk_host/webview_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "core/command_error.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "core/utf8.h"

namespace qm::gtk_host {

namespace {

[[noreturn]] void fail_with_errno(std::string_view what) {
  throw std::runtime_error(fmt::format("{}: {}", what, map_errno(errno).message));
}

// The private folder of the links, opened: made 0700 when missing, and taken only when it is a folder (not
// a link) of this user's that nobody else may enter, so that no one else can point the page's storage
// elsewhere.
UniqueFd open_link_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail_with_errno("cannot make " + folder.string());
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail_with_errno("cannot open " + folder.string());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail_with_errno("cannot read " + folder.string());
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    throw std::runtime_error(folder.string() + " is not this user's own private folder");
  }
  return fd;
}

// The link `name` in the open folder `dir`, leading to `target`: kept when it does, put in place (over an
// older link) otherwise.
void place_link(int dir, const std::string& name, const std::filesystem::path& target) {
  std::string current(4096, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), current.data(), current.size());
  if (n >= 0 && static_cast<std::size_t>(n) == target.native().size() &&
      current.compare(0, static_cast<std::size_t>(n), target.native()) == 0) {
    return;
  }
  // A new link under a name of its own, renamed over the old one: the name never leads nowhere.
  const std::string fresh = name + ".new-" + std::to_string(::getpid());
  ::unlinkat(dir, fresh.c_str(), 0);
  if (::symlinkat(target.c_str(), dir, fresh.c_str()) != 0) fail_with_errno("cannot link " + name);
  if (::renameat(dir, fresh.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, fresh.c_str(), 0);
    errno = err;
    fail_with_errno("cannot put the link " + name + " in place");
  }
}

}  // namespace

WebviewFolders webview_folders(const std::filesystem::path& data, const std::filesystem::path& cache,
                               const std::vector<std::filesystem::path>& link_roots) {
  WebviewFolders out{data.native(), cache.native()};
  if (is_valid_utf8(out.data) && is_valid_utf8(out.cache)) return out;

  std::error_code ec;
  const auto root = std::find_if(link_roots.begin(), link_roots.end(), [&](const std::filesystem::path& r) {
    return r.is_absolute() && is_valid_utf8(r.native()) && std::filesystem::is_directory(r, ec);
  });
  if (root == link_roots.end()) throw std::runtime_error("no runtime or temporary folder whose path is UTF-8");
  // Named after both real folders: one name for each pair, whichever of them needs its link.
  const std::filesystem::path folder =
      *root / ("quiremark-webview-" + sha256_hex(data.native() + '\0' + cache.native()).substr(0, 16));
  const UniqueFd dir = open_link_folder(folder);
  auto linked = [&](const std::filesystem::path& real, const std::string& name, std::string& given) {
    if (is_valid_utf8(real.native())) return;
    create_private_directories(real);
    place_link(dir.get(), name, real);
    given = (folder / name).native();
  };
  linked(data, "data", out.data);
  linked(cache, "cache", out.cache);
  return out;
}

}  // namespace qm::gtk_host
