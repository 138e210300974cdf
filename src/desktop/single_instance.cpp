#include "desktop/single_instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>

#include "core/command_error.h"
#include "core/file_locks.h"
#include "core/files.h"
#include "core/log.h"
#include "core/system_error_text.h"
#include "core/utf8.h"
#include "shell/log_setup.h"

namespace qm::desktop {

struct SecondLaunchGate {
  std::mutex mu;
  bool taking = true;
  std::atomic<bool> wait_logged{false};
};

namespace {

using Clock = std::chrono::steady_clock;
using Fd = UniqueFd;

constexpr std::string_view kMagic = "QMSI1";
constexpr std::size_t kMaxFrame = 1024 * 1024;
constexpr std::uint32_t kMaxArguments = 4096;
constexpr std::string_view kLogTarget = "quire_mark_desktop_lib::single_instance";

// The running instance's answers, one byte each; a refusal's reason follows it up to the end.
constexpr char kTaken = 'k';
constexpr char kReceived = 'a';
constexpr char kWait = 'w';
constexpr char kRefused = 'r';
constexpr std::size_t kMaxReason = 512;
// Where the builds before the runtime folder's socket listened: in the data folder.
constexpr std::string_view kEarlierSocketName = "single-instance.sock";
constexpr std::string_view kLauncherGone = "Dropped a second launch whose launcher no longer waited for it";

// A connection sends its launch whole within this time of its arrival, or is dropped unanswered.
constexpr auto kArrivalWait = std::chrono::seconds(2);
// Connections read at once; more wait in the listen queue.
constexpr std::size_t kMaxIncoming = 64;
constexpr auto kAskAgainPause = std::chrono::milliseconds(25);

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool get_bytes(std::string_view& in, std::string& out) {
  std::uint32_t n = 0;
  if (!get_u32(in, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Why a frame (or its first part, while it arrives) is over the limits or not one at all.
std::optional<std::string_view> frame_refusal(std::string_view frame) {
  if (frame.size() > kMaxFrame) return "it is larger than 1 MiB";
  const std::string_view start = frame.substr(0, kMagic.size());
  if (start != kMagic.substr(0, start.size())) return "it is malformed";
  std::string_view rest = frame.substr(start.size());
  std::uint32_t count = 0;
  if (start.size() == kMagic.size() && get_u32(rest, count) && count > kMaxArguments) {
    return "it has more than 4096 arguments";
  }
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// The socket's address. A Unix socket address holds 108 bytes of path, which a runtime folder a little
// deep passes: the socket is then named through its folder's descriptor, "/proc/self/fd/<fd>/<name>",
// which names the same file for the process that binds and for the one that connects (each through its
// own descriptor of the folder).
sockaddr_un socket_address(int folder_fd, const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.native();
  if (p.size() >= sizeof addr.sun_path) {
    p = fmt::format("/proc/self/fd/{}/{}", folder_fd, path.filename().native());
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// What a running instance that cannot listen leaves in its record for the later launches: why (a path's
// worth and more).
constexpr std::size_t kMaxUnreachableReason = 8 * 1024;

// How to go on when the data folder is in use by a copy this launch cannot reach: that copy's end lets
// the next start run; a copy that no longer runs anywhere leaves its claim, which the user removes.
std::string in_use_elsewhere(const std::filesystem::path& directory, const std::string& claim,
                             const LockHolder& holder) {
  return fmt::format(
      "the data folder {} is in use by another copy of Quiremark, {}, which this launch cannot reach. End "
      "that copy and start again; if it no longer runs (its machine was switched off, or lost the data "
      "folder), remove {} and start again",
      path_text(directory), describe_lock_holder(holder), path_text(directory / claim));
}

// The same for a claim that cannot be read: it may be a running copy's (of a later build, say).
std::string claim_unreadable(const std::filesystem::path& directory, const std::string& claim, std::string_view why) {
  return fmt::format(
      "the data folder {} may be in use by another copy of Quiremark: {}, which names the copy that holds it, "
      "cannot be read ({}). If no copy of Quiremark runs on that folder, remove {} and start again",
      path_text(directory), path_text(directory / claim), why, path_text(directory / claim));
}

// One answer on a connection whose peer waits for it; false when the peer has gone.
bool send_answer(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(bytes.size());
  }
}

void tell_to_wait(int fd, SecondLaunchGate& gate) {
  send_answer(fd, std::string_view(&kWait, 1));
  if (!gate.wait_logged.exchange(true)) {
    log::info(kLogTarget, "A later launch was told to wait: this instance is ending");
  }
}

// A hand-over that a system call ended (its errno tells why): the launch is not taken.
[[noreturn]] void hand_over_failed(std::string_view doing, const std::filesystem::path* socket = nullptr) {
  const int error = errno;
  const std::string what = socket ? fmt::format("{} {}", doing, path_text(*socket)) : std::string(doing);
  throw SecondLaunchNotTaken(fmt::format("{} failed: {}", what, system_error_message(error)));
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on `fd` until `deadline`; the events seen, 0 when the time ran out.
short wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) hand_over_failed("waiting for the running instance");
    if (n == 0 && Clock::now() >= deadline) return 0;
    if (n > 0) return p.revents;
  }
}

// The next byte of the answer; nothing when the connection ended without one.
std::optional<char> answer_byte(int fd, Clock::time_point deadline, std::string_view late) {
  for (;;) {
    if (wait_for(fd, POLLIN, deadline) == 0) throw SecondLaunchNotTaken(std::string(late));
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 1) return byte;
    if (n == 0 || errno == ECONNRESET) return std::nullopt;
    if (errno != EINTR && errno != EAGAIN) {
      hand_over_failed("reading the running instance's answer");
    }
  }
}

// The reason a refusal gives, printable ASCII only (it goes into a log line).
std::string refusal_reason(int fd, Clock::time_point deadline) {
  std::string reason;
  char buf[kMaxReason];
  while (reason.size() < kMaxReason && (wait_for(fd, POLLIN, deadline) & (POLLIN | POLLHUP | POLLERR))) {
    const ssize_t n = ::recv(fd, buf, kMaxReason - reason.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    reason.append(buf, static_cast<std::size_t>(n));
  }
  for (char& ch : reason) {
    if (ch < 0x20 || ch > 0x7e) ch = '?';
  }
  return reason.empty() ? std::string("no reason given") : reason;
}

enum class HandOver { Taken, AskAgain };

// The process that holds the lock as its claim names it, seen by a later launch: one of another machine
// cannot be reached, and the launch ends at once; one that cannot listen (and runs) says why, and the
// launch ends with that; a claim left by an earlier run or one that names no socket yet (the holder is
// starting, or restarting) asks again. The socket its claim names otherwise, whether or not the process
// it names is seen to run (in another process namespace it is not): only a listener of this user's
// hears the launch.
std::optional<std::filesystem::path> holder_socket(int data_fd, const LockHolder& me,
                                                   const std::filesystem::path& directory) {
  const NamedClaim newest = newest_claim(data_fd);
  if (newest.read.kind == ClaimRead::Kind::Unreadable) {
    // A claim being written in place asks again; one that cannot be read is not this build's to reach.
    if (newest.read.cut_short) return std::nullopt;
    throw SecondLaunchNotTaken(fmt::format("the claim {} of the running instance cannot be read ({})",
                                           path_text(directory / newest.name), newest.read.why));
  }
  if (newest.read.kind == ClaimRead::Kind::Absent) {
    // A build before this one claimed nothing and listened in the data folder: a launch after an update
    // still reaches the instance that runs from before it.
    const auto earlier = directory / kEarlierSocketName;
    struct stat st {};
    if (::lstat(earlier.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return earlier;
    return std::nullopt;
  }
  const LockHolder& holder = newest.read.holder;
  if (!of_this_boot(holder, me)) {
    if (of_an_earlier_boot(holder, me)) return std::nullopt;
    throw SecondLaunchNotTaken(in_use_elsewhere(directory, newest.name, holder));
  }
  if (!holder.unreachable.empty()) {
    if (!holder_process_runs(holder, me)) return std::nullopt;
    throw SecondLaunchNotTaken("the running instance takes no launches: " + holder.unreachable);
  }
  if (holder.socket.empty() || !holder.socket.is_absolute()) return std::nullopt;
  return holder.socket;
}

// Hands the launch to the process that holds the lock, through the socket its record names, once that
// proved to be this user's own; AskAgain when nobody listens yet, or the running instance is ending.
// Anything else throws SecondLaunchNotTaken: the launch is not taken and must not run.
HandOver hand_over(int data_fd, const LockHolder& me, const std::filesystem::path& directory,
                   std::string_view frame) {
  const auto found = holder_socket(data_fd, me, directory);
  if (!found) return HandOver::AskAgain;
  const std::filesystem::path& socket_path = *found;
  Fd folder(::open(socket_path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    // Its folder gone, the socket is: nobody listens there (any more).
    if (errno == ENOENT) return HandOver::AskAgain;
    hand_over_failed("examining", &socket_path);
  }
  struct stat st {};
  if (::fstatat(folder.get(), socket_path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return HandOver::AskAgain;
    hand_over_failed("examining", &socket_path);
  }
  if (S_ISLNK(st.st_mode)) {
    throw SecondLaunchNotTaken(path_text(socket_path) + " is a symbolic link, not the running instance's socket");
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) hand_over_failed("making a socket");
  const sockaddr_un addr = socket_address(folder.get(), socket_path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Nobody listens (yet, or any more: a restart's run before it listens), or the listen queue is full
    // for the moment.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) return HandOver::AskAgain;
    hand_over_failed("connecting to", &socket_path);
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    hand_over_failed("asking who listens on", &socket_path);
  }
  if (peer.uid != ::geteuid()) {
    throw SecondLaunchNotTaken(
        fmt::format("the process listening on {} is of another user (uid {})", path_text(socket_path), peer.uid));
  }

  const auto deadline = Clock::now() + kSecondLaunchAnswerWait;
  const std::string late =
      fmt::format("the running instance did not answer within {} s", kSecondLaunchAnswerWait.count());
  std::string_view rest = frame;
  while (!rest.empty()) {
    const short seen = wait_for(fd.get(), POLLOUT | POLLIN, deadline);
    if (seen == 0) throw SecondLaunchNotTaken(late);
    if (seen & POLLIN) break;  // an answer before the end: a refusal
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EPIPE || errno == ECONNRESET) {
      break;  // it stopped reading: its answer says why
    } else if (errno != EAGAIN && errno != EINTR) {
      hand_over_failed("sending the launch");
    }
  }
  ::shutdown(fd.get(), SHUT_WR);

  auto byte = answer_byte(fd.get(), deadline, late);
  if (byte == kReceived) {
    byte = answer_byte(fd.get(), Clock::now() + kSecondLaunchDecisionWait,
                       fmt::format("the running instance received the launch but did not take it within {} s",
                                   kSecondLaunchDecisionWait.count()));
  }
  if (!byte || *byte == kWait) return HandOver::AskAgain;
  if (*byte == kTaken) return HandOver::Taken;
  if (*byte == kRefused) {
    throw SecondLaunchNotTaken("the running instance refused the launch: " + refusal_reason(fd.get(), deadline));
  }
  throw SecondLaunchNotTaken("the running instance gave an answer this launch does not know");
}

// Why the socket at `path` cannot be listened on, from the errno of the call that failed.
[[noreturn]] void cannot_listen(const std::filesystem::path& path) {
  const int error = errno;
  throw std::runtime_error(fmt::format("cannot listen on {}: {}", path_text(path), system_error_message(error)));
}

// The folder `folder` opened, when it is fit for the sockets: made 0700 when missing (its parent never),
// a folder, not a link, this user's own; one that others may enter is closed to them. Invalid, with why in
// `why`, when it is not.
Fd open_own_folder(const std::filesystem::path& folder, std::string& why) {
  Fd parent(::open(folder.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    why = system_error_message(errno);
    return Fd();
  }
  const std::string leaf = folder.filename().native();
  if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
    why = system_error_message(errno);
    return Fd();
  }
  Fd fd(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0) {
    const int error = errno;
    const bool link = ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    why = link ? "it is a symbolic link" : error == ENOTDIR ? "it is not a folder" : system_error_message(error);
    return Fd();
  }
  if (::fstat(fd.get(), &st) != 0) {
    why = system_error_message(errno);
    return Fd();
  }
  if (st.st_uid != ::geteuid()) {
    why = fmt::format("it is of another user (uid {})", st.st_uid);
    return Fd();
  }
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    why = system_error_message(errno);
    return Fd();
  }
  return fd;
}

// The folder of the sockets, opened: the usual one when it is fit for them, else a spare one of this
// run's own. Throws std::runtime_error saying why neither can be had.
struct SocketFolder {
  Fd fd;
  std::filesystem::path path;
  bool spare = false;
};
SocketFolder open_socket_folder(const SecondLaunchSocketFolder& sockets) {
  std::string why;
  if (Fd fd = open_own_folder(sockets.folder, why); fd.get() >= 0) return {std::move(fd), sockets.folder, false};
  // Another user's folder in the usual place (it may have made it first, in /tmp) keeps this run from
  // it, not from later launches, which find the spare folder through the claim.
  std::string made = sockets.spare + "XXXXXX";
  if (::mkdtemp(made.data()) == nullptr) {
    throw std::runtime_error(fmt::format("cannot listen in {} ({}), nor make a folder {}: {}",
                                         path_text(sockets.folder), why, made, system_error_message(errno)));
  }
  Fd fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    ::rmdir(made.c_str());
    throw std::runtime_error(fmt::format("cannot open {}: {}", made, system_error_message(error)));
  }
  shell::log_early(log::Level::Warn, kLogTarget,
                   fmt::format("The folder {} cannot hold this instance's socket ({}): it listens in {}",
                               path_text(sockets.folder), why, made));
  return {std::move(fd), made, true};
}

// The listening socket at `path` in its folder (`folder_fd`); the lock is held, and the name is the data
// folder's own, so any socket file left behind there is stale. Throws std::runtime_error saying why it
// cannot be had.
Fd listen_on(int folder_fd, const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  ::unlinkat(folder_fd, name.c_str(), 0);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) cannot_listen(path);
  const sockaddr_un addr = socket_address(folder_fd, path);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) cannot_listen(path);
  ::fchmodat(folder_fd, name.c_str(), 0600, 0);
  if (::listen(listener.get(), 128) != 0) cannot_listen(path);
  return listener;
}

// Opens the lock file without following a link; it must be a regular file.
Fd open_lock(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (fd.get() < 0) {
    const int error = errno;
    struct stat st {};
    if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw internal_error(
          fmt::format("The single-instance lock {} is a symbolic link, which is not followed", path_text(path)));
    }
    throw io_error_with_context(fmt::format("Opening the single-instance lock {}", path_text(path)),
                                std::error_code(error, std::system_category()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw internal_error(fmt::format("The single-instance lock {} is not a regular file", path_text(path)));
  }
  return fd;
}

// The lock as a restart passed it on: a descriptor of the same file that the exec kept open (every
// descriptor this program opens closes on exec, but the lock's for a restart) and through which this
// process holds the lock already. Invalid when there is none.
Fd inherited_lock(int opened) {
  struct stat mine {};
  if (::fstat(opened, &mine) != 0) return Fd();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return Fd();
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == opened || fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || st.st_dev != mine.st_dev || st.st_ino != mine.st_ino) continue;
    if (::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) == 0) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  if (found >= 0) ::fcntl(found, F_SETFD, FD_CLOEXEC);
  return Fd(found);
}

// The socket's name for the data folder `st` is of.
std::string socket_name_of(const struct stat& st) {
  return fmt::format("{:x}-{:x}.sock", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace

std::string encode_second_launch(const SecondLaunch& launch) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(launch.arguments.size()));
  for (const auto& a : launch.arguments) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  out += launch.working_dir ? '\1' : '\0';
  const std::string dir = launch.working_dir ? launch.working_dir->native() : std::string();
  put_u32(out, static_cast<std::uint32_t>(dir.size()));
  out += dir;
  return out;
}

std::optional<SecondLaunch> decode_second_launch(std::string_view in) {
  if (in.size() > kMaxFrame || !in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  std::uint32_t count = 0;
  if (!get_u32(in, count) || count > kMaxArguments) return std::nullopt;
  SecondLaunch launch;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string a;
    if (!get_bytes(in, a)) return std::nullopt;
    launch.arguments.push_back(std::move(a));
  }
  if (in.empty()) return std::nullopt;
  const bool has_dir = in.front() == '\1';
  in.remove_prefix(1);
  std::string dir;
  if (!get_bytes(in, dir) || !in.empty()) return std::nullopt;
  if (has_dir) launch.working_dir = std::filesystem::path(dir);
  return launch;
}

bool SecondLaunchReply::take() {
  answered_ = true;
  std::lock_guard lock(gate_->mu);
  if (!gate_->taking) {
    tell_to_wait(connection_.get(), *gate_);
    return false;
  }
  if (send_answer(connection_.get(), std::string_view(&kTaken, 1))) return true;
  log::warn(kLogTarget, "{}", kLauncherGone);
  return false;
}

SecondLaunchReply::~SecondLaunchReply() {
  if (!answered_) tell_to_wait(connection_.get(), *gate_);
}

struct SingleInstance::Incoming {
  Fd fd;
  std::string frame;
  Clock::time_point deadline;
};

SecondLaunchSocketFolder second_launch_socket_folder(const std::optional<std::filesystem::path>& runtime_folder,
                                                     std::string_view identifier) {
  const std::string own = fmt::format("{}-{}", identifier, ::geteuid());
  SecondLaunchSocketFolder out{std::filesystem::path("/tmp") / own, fmt::format("/tmp/{}-", own)};
  // The runtime folder is the user's own, made by the login (never here) and closed to everyone else; one
  // that is not (XDG_RUNTIME_DIR=/tmp, or another user's passed on by sudo) is no place of this user's.
  // A folder whose name the record could not hold on its line is no runtime folder to name there either.
  if (!runtime_folder || !runtime_folder->is_absolute() || !fits_on_record_line(runtime_folder->native())) return out;
  struct stat st {};
  if (::lstat(runtime_folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0777) != 0700) {
    return out;
  }
  out.folder = *runtime_folder / identifier;
  return out;
}

std::string second_launch_socket_name(const std::filesystem::path& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return {};
  return socket_name_of(st);
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& directory,
                                                        const SecondLaunchSocketFolder& sockets,
                                                        const SecondLaunch& this_launch,
                                                        SecondInstanceCallback on_second) {
  if (const std::error_code ec = make_private_directories(directory))
    throw io_error_with_context("Creating the data directory", ec);

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_path_ = directory / kSingleInstanceLockName;
  Fd lock = open_lock(self->lock_path_);
  self->data_fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self->data_fd_ < 0) {
    throw io_error_with_context(fmt::format("Opening the data directory {}", path_text(directory)),
                                last_system_error());
  }
  const LockHolder me = this_process_as_holder();

  // While the lock is held, the launch goes to its holder; while that one is ending (or not listening
  // yet), the launch asks again until the instance that follows takes it or the lock is free.
  const std::string frame = encode_second_launch(this_launch);
  std::optional<Clock::time_point> asking_since;
  bool looked_for_inherited = false;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (const int error = errno; error != EWOULDBLOCK) {
      if (lock_unsupported(error)) throw locks_unsupported_error(directory, error);
      throw io_error_with_context(fmt::format("Taking the single-instance lock {}", path_text(self->lock_path_)),
                                  std::error_code(error, std::system_category()));
    }
    if (!looked_for_inherited) {
      looked_for_inherited = true;
      if (Fd held = inherited_lock(lock.get()); held.get() >= 0) {
        lock = std::move(held);
        break;
      }
    }
    if (hand_over(self->data_fd_, me, directory, frame) == HandOver::Taken) return self;
    const auto now = Clock::now();
    if (!asking_since) asking_since = now;
    if (now - *asking_since > kSecondLaunchSuccessorWait) {
      throw SecondLaunchNotTaken(fmt::format(
          "the lock is held, but no running instance took the launch within {} s", kSecondLaunchSuccessorWait.count()));
    }
    std::this_thread::sleep_for(kAskAgainPause);
  }
  // The lock is this run's, but only as wide as the mount it was taken through: the claim keeps out every
  // start through another mount while a holder may still run there. Nothing is written before it holds.
  try {
    self->claim_.emplace(HolderClaim::take(self->data_fd_, me));
  } catch (const ClaimHeld& e) {
    if (e.holder()) throw DataFolderInUse(in_use_elsewhere(directory, e.name(), *e.holder()));
    throw DataFolderInUse(claim_unreadable(directory, e.name(), e.what()));
  } catch (const std::system_error& e) {
    throw io_error_with_context(fmt::format("Claiming the data directory {}", path_text(directory)), e.code());
  }

  self->role_ = Role::Primary;
  self->lock_fd_ = lock.release();
  // What a build before this one left in the lock file for the later launches is not this one's to say.
  (void)!::ftruncate(self->lock_fd_, 0);
  self->holder_ = me;
  self->gate_ = std::make_shared<SecondLaunchGate>();
  self->on_second_ = std::move(on_second);
  std::string unreachable;
  try {
    struct stat data {};
    if (::fstat(self->data_fd_, &data) != 0) {
      throw std::runtime_error(fmt::format("cannot examine {}: {}", path_text(directory), system_error_message(errno)));
    }
    const std::string name = socket_name_of(data);
    Fd stop(::eventfd(0, EFD_CLOEXEC));
    if (stop.get() < 0) cannot_listen(sockets.folder / name);
    self->stop_fd_ = stop.release();
    SocketFolder folder = open_socket_folder(sockets);
    self->socket_folder_fd_ = folder.fd.release();
    self->socket_path_ = folder.path / name;
    self->socket_name_ = name;
    if (folder.spare) self->spare_folder_ = folder.path.native();
    self->listen_fd_ = listen_on(self->socket_folder_fd_, self->socket_path_).release();
    self->listener_ = std::thread([raw = self.get()] { raw->listen_loop(); });
    self->holder_.socket = self->socket_path_;
  } catch (const std::exception& e) {
    unreachable = exception_text(e);
  }
  if (!unreachable.empty()) {
    // A socket that listens with nobody to accept would take a later launch's connection and leave it
    // waiting: it goes, so that the launch finds nobody listening and reads the reason.
    if (self->listen_fd_ >= 0) {
      ::close(self->listen_fd_);
      self->listen_fd_ = -1;
      ::unlinkat(self->socket_folder_fd_, self->socket_name_.c_str(), 0);
    }
    // This run is the instance all the same, holding the lock: a later launch reads why in the record
    // and ends at once saying so. The log file is not there yet: the reason is kept for it.
    unreachable.resize(std::min(unreachable.size(), kMaxUnreachableReason));
    self->holder_.unreachable = unreachable;
    shell::log_early(log::Level::Error, kLogTarget, "Later launches cannot reach this instance: " + unreachable);
  }
  // Before the database opens, every mount sees where this run hears later launches, or why it cannot.
  self->write_holder(self->holder_);
  return self;
}

void SingleInstance::write_holder(const LockHolder& holder) {
  try {
    claim_->rewrite(holder);
  } catch (const std::system_error& e) {
    throw io_error_with_context(fmt::format("Writing the holder of the single-instance lock {}", path_text(lock_path_)),
                                e.code());
  }
}

void SingleInstance::clear_holder() noexcept {
  if (role_ != Role::Primary || cleared_.exchange(true)) return;
  // Names made before, so that nothing here allocates.
  if (socket_folder_fd_ >= 0 && !holder_.socket.empty()) ::unlinkat(socket_folder_fd_, socket_name_.c_str(), 0);
  if (!spare_folder_.empty()) ::rmdir(spare_folder_.c_str());
  // Nothing is left to tell anyone: a claim that cannot be removed names this run, which the next start
  // on this machine takes over, seeing the process gone.
  if (claim_) claim_->release();
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    listener_.join();
  }
  clear_holder();
  for (int fd : {listen_fd_, stop_fd_, lock_fd_, socket_folder_fd_, data_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void SingleInstance::stop_taking_launches() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mu);
  gate_->taking = false;
}

void SingleInstance::pass_lock_on_exec(bool pass) {
  if (lock_fd_ < 0) return;
  ::fcntl(lock_fd_, F_SETFD, pass ? 0 : FD_CLOEXEC);
  // The run the exec starts is this process, and names itself; until it listens, later launches ask
  // again, and a dropped or failed restart keeps this run, its socket and its reason for them.
  LockHolder holder = holder_;
  if (pass) holder.socket.clear(), holder.unreachable.clear();
  try {
    write_holder(holder);
  } catch (const CommandError& e) {
    log::warn(kLogTarget, "{}", e.display());
  }
}

void SingleInstance::listen_loop() {
  // Every connection is read as it sends and by its own deadline, so that none holds back another.
  std::vector<Incoming> incoming;
  Clock::time_point accept_again{};
  for (;;) {
    const auto now = Clock::now();
    const bool accepting = incoming.size() < kMaxIncoming && now >= accept_again;
    std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}};
    // Not accepting because kMaxIncoming are open, the loop waits for them alone: accept_again may be long
    // past, and waiting for it would spin.
    Clock::time_point next = !accepting && now < accept_again ? accept_again : Clock::time_point::max();
    for (const auto& c : incoming) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    const int timeout = next == Clock::time_point::max() ? -1 : remaining_ms(next);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      log::error(kLogTarget, "Single-instance listener failed: {}", system_error_message(errno));
      return;
    }
    if (fds[0].revents) return;
    for (std::size_t i = incoming.size(); i-- > 0;) {
      bool done = false;
      if (fds[i + 2].revents) {
        done = serve(incoming[i]);
      } else if (Clock::now() >= incoming[i].deadline) {
        log::warn(kLogTarget, "Dropped a second launch that did not arrive within {} s", kArrivalWait.count());
        done = true;
      }
      if (done) incoming.erase(incoming.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // A shortage of descriptors leaves the connection queued: accept again a little later, not at once.
    if ((fds[1].revents & POLLIN) && !accept_waiting(incoming)) {
      accept_again = Clock::now() + std::chrono::milliseconds(100);
    }
  }
}

bool SingleInstance::accept_waiting(std::vector<Incoming>& incoming) {
  while (incoming.size() < kMaxIncoming) {
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Only a launch by the same user may hand us files.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) continue;
    incoming.push_back(Incoming{std::move(conn), {}, Clock::now() + kArrivalWait});
  }
  return true;
}

// Reads what the connection sent; true once it is answered or dropped.
bool SingleInstance::serve(Incoming& c) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.frame.append(buf, static_cast<std::size_t>(n));
      if (auto why = frame_refusal(c.frame)) {
        log::warn(kLogTarget, "Refused a second launch: {}", *why);
        send_answer(c.fd.get(), std::string(1, kRefused) + std::string(*why));
        return true;
      }
      continue;
    }
    if (n == 0) {
      finish(c);
      return true;
    }
    if (errno == EINTR) continue;
    return errno != EAGAIN;
  }
}

void SingleInstance::finish(Incoming& c) {
  auto launch = decode_second_launch(c.frame);
  if (!launch) {
    const std::string why(frame_refusal(c.frame).value_or("it is malformed"));
    log::warn(kLogTarget, "Refused a second launch: {}", why);
    send_answer(c.fd.get(), std::string(1, kRefused) + why);
    return;
  }
  {
    std::lock_guard lock(gate_->mu);
    if (!gate_->taking) {
      tell_to_wait(c.fd.get(), *gate_);
      return;
    }
  }
  if (!send_answer(c.fd.get(), std::string_view(&kReceived, 1))) {
    log::warn(kLogTarget, "{}", kLauncherGone);
    return;
  }
  auto reply = std::shared_ptr<SecondLaunchReply>(new SecondLaunchReply(std::move(c.fd), gate_));
  if (!on_second_) return;
  try {
    on_second_(std::move(*launch), std::move(reply));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Handling a second launch failed: {}", exception_text(e));
  }
}

}  // namespace qm::desktop
