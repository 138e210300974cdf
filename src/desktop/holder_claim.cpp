#include "desktop/holder_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/system_error_text.h"
#include "core/unique_fd.h"

namespace qm::desktop {
namespace {

// A file larger than any record names no holder (a record's longest value, why it cannot listen, is cut
// at 8 KiB).
constexpr std::size_t kMaxRecord = 24 * 1024;
constexpr std::string_view kFormPrefix = "quiremark-lock-holder ";
// How often a start tries again when a claim it found taken is gone when it reads it (a mount whose
// cache still shows a name that is gone answers so until the cache is renewed, a second or so), and how
// long it waits each time; and how long a chain of claims that took one another over it follows.
constexpr int kMaxTries = 800;
constexpr auto kTryAgainPause = std::chrono::milliseconds(25);
constexpr int kMaxChain = 64;

[[noreturn]] void fail(int error, std::string_view doing, std::string_view name) {
  throw std::system_error(error, std::system_category(), fmt::format("{} {}", doing, name));
}

std::string successor_name(const LockHolder& taken_over) {
  return fmt::format("{}.{}", kHolderClaimName, taken_over.token);
}

// The name a record of the claim `token` is written under before it takes its place.
std::string part_name(std::string_view token) { return fmt::format("{}.{}.new", kHolderClaimName, token); }

bool name_exists(int folder_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether a failed link(2) says that the file system makes no links at all.
bool links_unsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

// `text` written whole into the new file `fd`, flushed; the errno of what failed, else 0.
int write_flushed(int fd, const std::string& text) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (const std::error_code ec = write_all(fd, bytes)) return ec.value();
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The file `name` created (O_EXCL) holding `text` flushed: the descriptor, or an invalid one with errno
// set when it cannot be created. A failed write removes it again and throws.
UniqueFd create_flushed(int folder_fd, const std::string& name, const std::string& text) {
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fd;
  if (const int error = write_flushed(fd.get(), text)) {
    fd.close();
    (void)::unlinkat(folder_fd, name.c_str(), 0);
    fail(error, "Writing", name);
  }
  return fd;
}

// A new file of this process's, `name`, holding `text` flushed: the descriptor (the caller closes it
// before it removes the name, so that no network file system keeps it under a hidden name).
UniqueFd write_new_file(int folder_fd, const std::string& name, const std::string& text) {
  // A file of that name is this process's, left by a try that failed before it was removed.
  (void)::unlinkat(folder_fd, name.c_str(), 0);
  UniqueFd fd = create_flushed(folder_fd, name, text);
  if (fd.get() < 0) fail(errno, "Making", name);
  return fd;
}

enum class Made { Created, Taken };

// Makes the claim `name` with `text`, unless the name is taken. `links` goes false once the file system
// proves to make no links, and the claim is then created in place (O_EXCL) and written there.
Made make_claim(int folder_fd, const std::string& name, const std::string& text, const std::string& token,
                bool& links) {
  if (links) {
    const std::string part = part_name(token);
    UniqueFd fd = write_new_file(folder_fd, part, text);
    const int rc = ::linkat(folder_fd, part.c_str(), folder_fd, name.c_str(), 0);
    const int error = errno;
    struct stat st {};
    // A network file system may lose the answer to a link it made: the count of the file's names tells.
    const bool made = rc == 0 || (::fstat(fd.get(), &st) == 0 && st.st_nlink == 2);
    fd.close();
    (void)::unlinkat(folder_fd, part.c_str(), 0);
    if (made) return Made::Created;
    // sshfs answers a name that is there with EPERM, as it answers a file system that makes no links.
    if (error == EEXIST || name_exists(folder_fd, name)) return Made::Taken;
    if (!links_unsupported(error)) fail(error, "Claiming", name);
    links = false;
  }
  if (create_flushed(folder_fd, name, text).get() < 0) {
    const int error = errno;
    if (error == EEXIST || name_exists(folder_fd, name)) return Made::Taken;
    fail(error, "Claiming", name);
  }
  return Made::Created;
}

// Whether each claim passed on the way (its name and the bytes judged) is still there as it was judged.
bool still_in_place(int folder_fd, const std::vector<std::pair<std::string, std::string>>& passed) {
  for (const auto& [name, text] : passed) {
    const ClaimRead now = read_claim(folder_fd, name);
    if (now.kind != ClaimRead::Kind::Record || now.text != text) return false;
  }
  return true;
}

}  // namespace

ClaimRead read_claim(int folder_fd, const std::string& name) {
  ClaimRead out;
  const auto unreadable = [&](std::string why, bool cut_short = false) {
    out.kind = ClaimRead::Kind::Unreadable;
    out.why = std::move(why);
    out.cut_short = cut_short;
    return out;
  };
  const RegularFileOpen own{.dir = folder_fd, .follow_links = false, .fs = nullptr, .info = nullptr};
  auto opened = open_regular_file(name.c_str(), own);
  if (!opened) {
    const std::optional<std::error_code>& ec = opened.error().system;
    if (!ec) return unreadable("it is not a regular file");
    if (*ec == std::errc::no_such_file_or_directory) return out;
    if (*ec == std::errc::too_many_symbolic_link_levels) return unreadable("it is a symbolic link");
    return unreadable(system_error_message(*ec));
  }
  const UniqueFd fd = std::move(*opened);
  std::string text(kMaxRecord + 1, '\0');
  std::size_t got = 0;
  const std::span buffer(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  if (const std::error_code ec = pread_full(fd.get(), 0, buffer, got)) return unreadable(system_error_message(ec));
  if (got > kMaxRecord) return unreadable("it is larger than any record");
  text.resize(got);
  auto holder = decode_lock_holder(text);
  if (!holder) {
    // Never a crash's leftover (a claim gets its name whole) but where it is written in place, on a file
    // system without links, or as a mount's stale cache shows it.
    if (text.empty()) return unreadable("it is empty", true);
    const auto line_end = text.find('\n');
    if (line_end == std::string::npos || !text.ends_with('\n')) return unreadable("it is cut short", true);
    const std::string_view first(text.data(), line_end);
    if (first.starts_with(kFormPrefix) && first != kLockHolderForm) {
      return unreadable(fmt::format("it is of a form this build does not know (\"{}\")", first));
    }
    return unreadable("it is no record of a holder");
  }
  out.kind = ClaimRead::Kind::Record;
  out.holder = std::move(*holder);
  out.text = std::move(text);
  return out;
}

NamedClaim newest_claim(int folder_fd) {
  NamedClaim newest{std::string(kHolderClaimName), read_claim(folder_fd, std::string(kHolderClaimName))};
  for (int depth = 0; depth < kMaxChain && newest.read.kind == ClaimRead::Kind::Record; ++depth) {
    std::string next = successor_name(newest.read.holder);
    ClaimRead read = read_claim(folder_fd, next);
    if (read.kind == ClaimRead::Kind::Absent) break;
    newest = {std::move(next), std::move(read)};
  }
  return newest;
}

HolderClaim HolderClaim::take(int folder_fd, const LockHolder& me) {
  const std::string text = encode_lock_holder(me);
  bool links = true;
  for (int attempt = 0; attempt < kMaxTries; ++attempt) {
    // The stale claims passed on the way to `name`, with the bytes they were judged by.
    std::vector<std::pair<std::string, std::string>> passed;
    std::string name(kHolderClaimName);
    for (;;) {
      if (make_claim(folder_fd, name, text, me.token, links) == Made::Created) {
        if (!still_in_place(folder_fd, passed)) {
          // Another start took one of them over first: this claim is no successor of anything now.
          (void)::unlinkat(folder_fd, name.c_str(), 0);
          break;
        }
        HolderClaim claim(folder_fd, name, me.token);
        if (name != kHolderClaimName &&
            ::renameat(folder_fd, name.c_str(), folder_fd, std::string(kHolderClaimName).c_str()) == 0) {
          claim.name_ = kHolderClaimName;
          // The stale claims between the first name and this one go. A start that makes one of them again
          // finds the first name changed, and takes it back.
          for (std::size_t i = 1; i < passed.size(); ++i) (void)::unlinkat(folder_fd, passed[i].first.c_str(), 0);
        }
        return claim;
      }
      ClaimRead found = read_claim(folder_fd, name);
      if (found.kind == ClaimRead::Kind::Absent) {
        // Gone between the two looks (its holder ended), or a cache still shows it: the name is tried again.
        std::this_thread::sleep_for(kTryAgainPause);
        break;
      }
      if (found.kind == ClaimRead::Kind::Unreadable) throw ClaimHeld(name, std::nullopt, found.why);
      if (holder_may_still_run(found.holder, me)) throw ClaimHeld(name, found.holder, "");
      if (passed.size() >= kMaxChain) throw ClaimHeld(name, std::nullopt, "too many claims took one another over");
      passed.emplace_back(name, found.text);
      name = successor_name(found.holder);
    }
  }
  throw std::system_error(EAGAIN, std::system_category(),
                          fmt::format("Claiming {}: it changed hands {} times", kHolderClaimName, kMaxTries));
}

void HolderClaim::rewrite(const LockHolder& record) {
  const std::string part = part_name(token_);
  UniqueFd fd = write_new_file(folder_fd_, part, encode_lock_holder(record));
  fd.close();
  if (::renameat(folder_fd_, part.c_str(), folder_fd_, name_.c_str()) != 0) {
    const int error = errno;
    (void)::unlinkat(folder_fd_, part.c_str(), 0);
    fail(error, "Writing", name_);
  }
}

void HolderClaim::release() const noexcept { (void)::unlinkat(folder_fd_, name_.c_str(), 0); }

}  // namespace qm::desktop
