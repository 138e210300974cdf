#include "resources/confined_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include "core/ascii.h"
#include "core/utf8.h"
#include "resources/resource_errors.h"

namespace qm::resources {

namespace {

constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxPathPieces = 32;
// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

CommandError not_bounded() { return resource_invalid_target("Expected a bounded relative directory path"); }

std::vector<std::string_view> pieces_of(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string_view last_piece(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- the walk --------------------------------------------------------------------------------------

std::string read_link(int link_fd) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0) throw map_errno(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Each component opened on its own without following links; a link's target is put in front of what is
// left and walked the same way, and ".." steps back along the folders walked, never above `root`.
UniqueFd walk_beneath(int root, const std::string& relative, int flags) {
  std::vector<UniqueFd> walked;  // the folders below root, innermost last
  std::deque<std::string> pending;
  for (std::string_view piece : pieces_of(relative)) pending.emplace_back(piece);
  int links = 0;
  const auto here = [&] { return walked.empty() ? root : walked.back().get(); };
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;  // inside a link's target: "a//b", "./b"
    if (name == "..") {
      if (walked.empty()) throw path_led_outside();
      walked.pop_back();
      continue;
    }
    const bool last = pending.empty();
    int last_error = 0;
    if (last) {
      UniqueFd file(::openat(here(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
      if (file.get() >= 0) return file;
      last_error = errno;
      // Under O_NOFOLLOW a link fails with ELOOP, or with ENOTDIR when O_DIRECTORY is asked too: most
      // likely a link, which is resolved below.
      if (last_error != ELOOP && last_error != ENOTDIR) throw map_errno(last_error);
    }
    UniqueFd node(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (node.get() < 0) throw map_errno(errno);
    struct stat info {};
    if (::fstat(node.get(), &info) != 0) throw map_errno(errno);
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMaxLinks) throw map_errno(ELOOP);
      const std::string target = read_link(node.get());
      if (target.empty()) throw map_errno(ENOENT);
      if (target.front() == '/') throw path_led_outside();
      const std::vector<std::string_view> parts = pieces_of(target);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
      continue;
    }
    if (last) throw map_errno(last_error);
    if (!S_ISDIR(info.st_mode)) throw map_errno(ENOTDIR);
    walked.push_back(std::move(node));
  }
  // The path ended on a folder reached through ".." or "." (or was "." itself).
  UniqueFd dir(::openat(here(), ".", flags | O_CLOEXEC));
  if (dir.get() < 0) throw map_errno(errno);
  return dir;
}

// ---- the kernel's confined lookup ------------------------------------------------------------------

std::atomic<bool> kernel_lookup_missing{false};

// The descriptor, or -1 with errno set; ENOSYS when the kernel has no openat2.
int openat2_beneath(int root, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    // EAGAIN: a rename elsewhere raced the lookup, which the kernel refuses to guess about.
    if (fd >= 0 || errno != EAGAIN || attempt == 8) return static_cast<int>(fd);
  }
}

}  // namespace

bool has_unsafe_name_character(std::string_view text, bool slash_too) {
  if (!is_valid_utf8(text)) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8_at(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == ':' || c == '\\' || (slash_too && c == '/')) return true;
  }
  return false;
}

std::string check_bounded_relative_path(std::string_view path, bool allow_empty) {
  if (path.empty()) {
    if (allow_empty) return ".";
    throw not_bounded();
  }
  if (path.size() > kMaxPathBytes) throw not_bounded();
  const std::vector<std::string_view> pieces = pieces_of(path);
  if (pieces.size() > kMaxPathPieces) throw not_bounded();
  if (has_unsafe_name_character(path, /*slash_too=*/false)) throw not_bounded();
  for (std::string_view piece : pieces)
    if (piece.empty() || piece == "." || piece == "..") throw not_bounded();
  return std::string(path);
}

bool is_reserved_device_name(std::string_view name) {
  const std::size_t dot = name.size() > 1 ? name.find('.', 1) : std::string_view::npos;
  const std::string stem = ascii_lower(name.substr(0, dot));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (std::string_view plain : kPlain)
    if (stem == plain) return true;
  const std::string_view s = stem;
  if (!s.starts_with("com") && !s.starts_with("lpt")) return false;
  const std::string_view number = s.substr(3);
  if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
  // ¹ ² ³ in UTF-8.
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

UniqueFd open_beneath(int root, const std::string& relative, int flags, BeneathLookup lookup) {
  if (relative != "." && is_reserved_device_name(last_piece(relative))) throw map_errno(ENOENT);
  if (lookup == BeneathLookup::kernel_or_walk && !kernel_lookup_missing.load(std::memory_order_relaxed)) {
    UniqueFd fd(openat2_beneath(root, relative, flags));
    if (fd.get() >= 0) return fd;
    if (errno == EXDEV) throw path_led_outside();
    if (errno != ENOSYS) throw map_errno(errno);
    kernel_lookup_missing.store(true, std::memory_order_relaxed);
  }
  return walk_beneath(root, relative, flags);
}

}  // namespace qm::resources
