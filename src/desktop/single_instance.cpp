#include "desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"
#include "core/command_error.h"
#include "core/log.h"
#include "core/system_error_text.h"
#include "core/files.h"

namespace qm::desktop {
namespace {

constexpr std::string_view kMagic = "QMSI1";
constexpr std::size_t kMaxFrame = 1024 * 1024;
constexpr std::uint32_t kMaxArguments = 4096;
constexpr char kAck = 'k';
constexpr std::string_view kLogTarget = "quire_mark_desktop_lib::single_instance";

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

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) {
    throw internal_error(fmt::format("single-instance socket path is too long: {}", p));
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

using Fd = UniqueFd;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends the launch to the running instance; false when nobody listens (yet).
bool forward(const std::filesystem::path& socket_path, const SecondLaunch& launch) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw map_errno(errno);
  const sockaddr_un addr = socket_address(socket_path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    throw map_errno(errno);
  }
  set_timeouts(fd.get(), 5);
  const std::string frame = encode_second_launch(launch);
  if (!send_all(fd.get(), frame)) throw map_errno(errno, "The running instance did not take the launch");
  ::shutdown(fd.get(), SHUT_WR);
  char ack = 0;
  if (::recv(fd.get(), &ack, 1, 0) != 1 || ack != kAck) {
    throw internal_error("The running instance did not acknowledge the launch");
  }
  return true;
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

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& directory,
                                                        const SecondLaunch& this_launch,
                                                        SecondInstanceCallback on_second) {
  if (const std::error_code ec = make_private_directories(directory))
    throw io_error_with_context("Creating the data directory", ec);

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = directory / kSingleInstanceSocketName;
  const auto lock_path = directory / kSingleInstanceLockName;
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) throw map_errno(errno);

  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) throw map_errno(errno);
    // Another instance holds the lock; it may still be setting up its socket, so try for a while.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (forward(self->socket_path_, this_launch)) return self;
      ::usleep(20'000);
    }
    throw internal_error("The running instance does not answer on its single-instance socket");
  }

  // The lock is ours for the life of the process, so any socket file left behind is stale.
  ::unlink(self->socket_path_.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) throw map_errno(errno);
  const sockaddr_un addr = socket_address(self->socket_path_);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw map_errno(errno);
  ::chmod(self->socket_path_.c_str(), 0600);
  if (::listen(listener.get(), 16) != 0) throw map_errno(errno);
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) throw map_errno(errno);

  self->role_ = Role::Primary;
  self->lock_fd_ = lock.release();
  self->listen_fd_ = listener.release();
  self->stop_fd_ = stop.release();
  self->on_second_ = std::move(on_second);
  self->listener_ = std::thread([raw = self.get()] { raw->listen_loop(); });
  return self;
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    listener_.join();
  }
  if (role_ == Role::Primary) ::unlink(socket_path_.c_str());
  for (int fd : {listen_fd_, stop_fd_, lock_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void SingleInstance::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kLogTarget, "Single-instance listener failed: {}", system_error_message(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    // Only a launch by the same user may hand us files.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) continue;
    set_timeouts(conn.get(), 2);
    std::string frame;
    char buf[8192];
    bool complete = false;
    while (frame.size() <= kMaxFrame) {
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        complete = n == 0;
        break;
      }
      frame.append(buf, static_cast<std::size_t>(n));
    }
    auto launch = complete ? decode_second_launch(frame) : std::nullopt;
    if (!launch) {
      log::warn(kLogTarget, "Ignored a malformed second launch");
      continue;
    }
    send_all(conn.get(), std::string_view(&kAck, 1));
    if (on_second_) {
      try {
        on_second_(std::move(*launch));
      } catch (const std::exception& e) {
        log::error(kLogTarget, "Handling a second launch failed: {}", exception_text(e));
      }
    }
  }
}

}  // namespace qm::desktop
