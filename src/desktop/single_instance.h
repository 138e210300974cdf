// SingleInstance: keeps one running instance per user and data directory. The running instance holds an
// exclusive lock on "single-instance.lock" for its whole life (its own regular file: a link in its place
// is refused, never followed) and listens on the Unix socket "single-instance.sock" beside it, in the
// local data directory, whatever the length of its path (one longer than a socket address holds is named
// through a descriptor of the folder). A running instance that cannot listen says why in the lock file,
// and a later launch that finds nobody listening reads it there and ends at once with that reason.
// A later launch finds the lock taken, checks that the socket is no link and that
// the process listening on it is of the same user, sends its arguments and working directory and waits
// for the answer; it never runs as an instance beside the one that holds the lock. The answers:
//   taken     the running instance acts on the launch: the later launch ends;
//   received  the launch arrived whole; the running instance's main thread decides (taken or wait);
//   wait      the running instance is ending (an exit or a restart is under way): the later launch asks
//             again, until the instance that follows (the restarted one, or itself once the lock is free)
//             takes it;
//   refused   with the reason (too large, malformed): the later launch ends without running.
// The running instance hears only peers of its own user, serves every connection by its own deadline, and
// hands each launch to the callback on its listener thread (the shell takes it on the main thread).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"

namespace qm::desktop {

struct SecondLaunch {
  std::vector<std::string> arguments;  // the full argument list, program path first (raw bytes)
  std::optional<std::filesystem::path> working_dir;
  friend bool operator==(const SecondLaunch&, const SecondLaunch&) = default;
};

inline constexpr std::string_view kSingleInstanceSocketName = "single-instance.sock";
inline constexpr std::string_view kSingleInstanceLockName = "single-instance.lock";

// How long a later launch waits: for the running instance's first answer (5 s from the connection), for
// its main thread's decision once it has the launch (30 s), and, while the running instance is ending or
// nobody listens though the lock is held, for an instance to take the launch or for the lock (20 s).
inline constexpr std::chrono::seconds kSecondLaunchAnswerWait{5};
inline constexpr std::chrono::seconds kSecondLaunchDecisionWait{30};
inline constexpr std::chrono::seconds kSecondLaunchSuccessorWait{20};

// Whether the running instance still takes launches; shared by the instance and its pending replies.
struct SecondLaunchGate;

// The answer the running instance owes one launch that arrived whole. Any thread, once.
class SecondLaunchReply {
 public:
  // Answers "taken", unless the instance has stopped taking launches (then "wait"). True when the launch
  // is to be acted on: the later launch heard "taken". False when the instance is ending or the later
  // launch no longer waits (it has ended, and said so): the launch is dropped.
  bool take();
  // A reply never answered answers "wait": the instance did not act on the launch.
  ~SecondLaunchReply();
  SecondLaunchReply(const SecondLaunchReply&) = delete;
  SecondLaunchReply& operator=(const SecondLaunchReply&) = delete;

 private:
  friend class SingleInstance;
  SecondLaunchReply(UniqueFd connection, std::shared_ptr<SecondLaunchGate> gate)
      : connection_(std::move(connection)), gate_(std::move(gate)) {}
  UniqueFd connection_;
  std::shared_ptr<SecondLaunchGate> gate_;
  bool answered_ = false;
};

using SecondInstanceCallback = std::function<void(SecondLaunch, std::shared_ptr<SecondLaunchReply>)>;

// A later launch that found the lock held and could not hand its launch over; what() says why.
class SecondLaunchNotTaken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Becomes the running instance (Primary, listening, `on_second` called for every later launch) or,
  // when one runs already, hands `this_launch` over to it (Secondary; the caller should end at once).
  // A launch that is not taken throws SecondLaunchNotTaken; a data directory or a lock that cannot be
  // made, opened or taken throws CommandError. A running instance whose socket cannot be set up runs on
  // holding the lock, logs why (kept for the log file, which start-up makes later: shell::log_early) and
  // writes it in the lock file, where later launches read it and end at once, saying why.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& directory,
                                                 const SecondLaunch& this_launch, SecondInstanceCallback on_second);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

  // From now on every launch is told to wait: the exit is under way. Any thread; a reply's take() on the
  // same thread afterwards answers "wait".
  void stop_taking_launches();
  // Whether the program this process executes next (a restart) inherits the lock, so that it runs on
  // holding it without a moment free; false again after an exec that failed.
  void pass_lock_on_exec(bool pass);

 private:
  struct Incoming;
  SingleInstance() = default;
  void listen_loop();
  bool serve(Incoming& incoming);
  void finish(Incoming& incoming);
  // Accepts the connections waiting; false when it stopped for want of descriptors or memory.
  bool accept_waiting(std::vector<Incoming>& incoming);

  Role role_ = Role::Secondary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that wakes the listener at destruction
  std::string unreachable_;  // why this run cannot listen, as its lock file tells later launches
  int directory_fd_ = -1;  // the data folder (O_PATH), through which the socket is named
  std::filesystem::path socket_path_;
  std::shared_ptr<SecondLaunchGate> gate_;
  SecondInstanceCallback on_second_;
  std::thread listener_;
};

// The wire form of one forwarded launch; bounded at 1 MiB and 4096 arguments. For tests.
std::string encode_second_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(std::string_view bytes);

}  // namespace qm::desktop
