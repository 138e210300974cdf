// SingleInstance: keeps one running instance per user and data directory. The first launch holds an
// exclusive lock on "single-instance.lock" for its whole life and listens on the Unix socket
// "single-instance.sock" beside it (both in the local data directory, which is 0700); a later launch
// finds the lock taken, sends its arguments and working directory over the socket, waits for the
// acknowledgement and ends. The running instance hands each forwarded launch to the callback on its
// listener thread (the shell posts it to the main thread); only peers of the same user are heard.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::desktop {

struct SecondLaunch {
  std::vector<std::string> arguments;  // the full argument list, program path first (raw bytes)
  std::optional<std::filesystem::path> working_dir;
  friend bool operator==(const SecondLaunch&, const SecondLaunch&) = default;
};
using SecondInstanceCallback = std::function<void(SecondLaunch)>;

inline constexpr std::string_view kSingleInstanceSocketName = "single-instance.sock";
inline constexpr std::string_view kSingleInstanceLockName = "single-instance.lock";

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Becomes the running instance (Primary, listening, `on_second` called for every later launch) or,
  // when one runs already, forwards `this_launch` to it (Secondary; the caller should exit at once).
  // Failures (directory, socket, a running instance that never answers) throw CommandError.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& directory,
                                                 const SecondLaunch& this_launch, SecondInstanceCallback on_second);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

 private:
  SingleInstance() = default;
  void listen_loop();

  Role role_ = Role::Secondary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that wakes the listener at destruction
  std::filesystem::path socket_path_;
  SecondInstanceCallback on_second_;
  std::thread listener_;
};

// The wire form of one forwarded launch; bounded at 1 MiB and 4096 arguments. For tests.
std::string encode_second_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(std::string_view bytes);

}  // namespace qm::desktop
