#include "gtk_host/webview_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

[[noreturn]] void fail_with(std::string_view what, const std::error_code& ec) {
  throw std::runtime_error(fmt::format("{}: {}", what, io_error_text(ec)));
}

[[noreturn]] void fail_with_errno(std::string_view what) { fail_with(what, std::error_code(errno, std::system_category())); }

// The root, opened, when it may hold the private folder: an absolute UTF-8 path (WebKit is handed a path
// below it) of a folder in which nobody else can rename or remove what we make. A folder that others may
// write is fine only when it is sticky, as /tmp is, or the user's own.
UniqueFd open_link_root(const std::filesystem::path& root) {
  if (!root.is_absolute()) throw std::runtime_error("not an absolute path");
  if (!is_valid_utf8(root.native())) throw std::runtime_error("its path is not UTF-8");
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail_with_errno("cannot open it");
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail_with_errno("cannot read it");
  if (info.st_uid != ::geteuid() && (info.st_mode & S_ISVTX) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error("others may write it and it is not sticky");
  }
  return fd;
}

// The private folder `name` of the links in the open root, opened: made 0700 when missing, and taken only
// when it is a folder (not a link) of this user's that nobody else may enter, so that no one else can
// point the page's storage elsewhere.
UniqueFd open_link_folder(int root, const std::string& name) {
  if (const std::error_code ec = make_private_directory(root, name.c_str()); ec && ec != std::errc::file_exists) {
    fail_with("cannot make " + name, ec);
  }
  UniqueFd fd(::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail_with_errno("cannot open " + name);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail_with_errno("cannot read " + name);
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    throw std::runtime_error(name + " is not this user's own private folder");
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
  std::string fresh;
  const std::error_code made = make_under_temp_name(
      fresh,
      [&](const char* candidate) {
        return ::symlinkat(target.c_str(), dir, candidate) == 0 ? std::error_code()
                                                                 : std::error_code(errno, std::system_category());
      },
      name + ".new-");
  if (made) fail_with("cannot link " + name, made);
  if (::renameat(dir, fresh.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, fresh.c_str(), 0);
    errno = err;
    fail_with_errno("cannot put the link " + name + " in place");
  }
}

// The folders WebKit is given when the links are made in the private folder below `root`.
WebviewFolders linked_below(const std::filesystem::path& root, const std::filesystem::path& data,
                            const std::filesystem::path& cache) {
  const UniqueFd root_fd = open_link_root(root);
  const std::string name = webview_link_folder_name(data, cache);
  const UniqueFd dir = open_link_folder(root_fd.get(), name);
  WebviewFolders out{data.native(), cache.native()};
  auto linked = [&](const std::filesystem::path& real, const std::string& link, std::string& given) {
    if (is_valid_utf8(real.native())) return;
    create_private_directories(real);
    place_link(dir.get(), link, real);
    given = (root / name / link).native();
  };
  linked(data, "data", out.data);
  linked(cache, "cache", out.cache);
  return out;
}

}  // namespace

std::string webview_link_folder_name(const std::filesystem::path& data, const std::filesystem::path& cache) {
  // Named after both real folders: one name for each pair, whichever of them needs its link.
  return "quiremark-webview-" + sha256_hex(data.native() + '\0' + cache.native()).substr(0, 16);
}

WebviewFolders webview_folders(const std::filesystem::path& data, const std::filesystem::path& cache,
                               const std::vector<std::filesystem::path>& link_roots) {
  if (is_valid_utf8(data.native()) && is_valid_utf8(cache.native())) return {data.native(), cache.native()};

  std::string refusals;
  for (const std::filesystem::path& root : link_roots) {
    try {
      return linked_below(root, data, cache);
    } catch (const std::exception& e) {
      refusals += fmt::format("{}{}: {}", refusals.empty() ? "" : "; ", root.native(), e.what());
    }
  }
  throw std::runtime_error(refusals.empty() ? std::string("no folder to hold the links")
                                            : "no folder holds the links (" + refusals + ")");
}

}  // namespace qm::gtk_host
