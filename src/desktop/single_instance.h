// SingleInstance: keeps one running instance per user and data directory. The running instance holds an
// exclusive lock on "single-instance.lock" in the data directory for its whole life (its own regular file:
// a link in its place is refused, never followed) and claims the data directory for the same time: the
// file "single-instance.holder" beside the lock names it (LockHolder: its machine, boot, process, and the
// socket it listens on) and goes when it ends (holder_claim.h). The lock is only as wide as the mount it is
// taken through; the claim is seen, and decided, by the file system's server, through every mount.
// It listens on a Unix socket of the runtime folder (XDG_RUNTIME_DIR), not of the data directory, which may
// sit on a file system that makes no sockets (sshfs, exFAT): the socket's name comes from the data
// directory's device and inode, so that two data directories get two and one reached by two paths one,
// and a path of any length is named through a descriptor of its folder. A running instance that cannot
// listen says why in its record, and a later launch reads it there and ends at once with that reason.
//
// A start that takes the lock but finds the claim of a holder that may still run (one of another machine,
// or a live process of this boot seen through another mount), or a claim it cannot read, does not run: it
// ends (DataFolderInUse), naming the holder or the file and saying how to go on once that copy is gone. A
// holder that cannot be running (this machine at an earlier boot; a process that has ended) is taken over.
//
// A later launch finds the lock taken, reads the holder's record, checks that the socket it names is no
// link and that the process listening on it is of the same user, sends its arguments and working
// directory and waits for the answer; it never runs as an instance beside the one that holds the lock.
// A holder of another machine cannot be reached: the launch ends at once, naming it. The answers:
//   taken     the running instance acts on the launch: the later launch ends;
//   received  the launch arrived whole; the running instance's main thread decides (taken or wait);
//   wait      the running instance is ending (an exit or a restart is under way): the later launch asks
//             again, until the instance that follows (the restarted one, or itself once the lock is free)
//             takes it;
//   refused   with the reason (too large, malformed): the later launch ends without running.
// The running instance hears only peers of its own user, serves every connection by its own deadline, and
// hands each launch to the callback on its listener thread (the shell takes it on the main thread).
#pragma once

#include <atomic>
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
#include "desktop/holder_claim.h"
#include "desktop/lock_holder.h"

namespace qm::desktop {

struct SecondLaunch {
  std::vector<std::string> arguments;  // the full argument list, program path first (raw bytes)
  std::optional<std::filesystem::path> working_dir;
  friend bool operator==(const SecondLaunch&, const SecondLaunch&) = default;
};

inline constexpr std::string_view kSingleInstanceLockName = "single-instance.lock";

// Where the running instance's socket goes: in `folder`, made 0700 by the running instance when missing
// (its parent never) and used only while it is this user's own (a folder of the user's that others may
// enter is closed to them); else in a new folder of its own, made by mkdtemp(3) from the prefix `spare`.
// Later launches find the socket through the record, wherever it is.
struct SecondLaunchSocketFolder {
  std::filesystem::path folder;
  std::string spare;
};

// The folders of the hand-over sockets: <runtime folder>/<identifier> when the runtime folder
// (XDG_RUNTIME_DIR) is an absolute path that fits on a record line and a folder of this user's, mode 0700;
// else /tmp/<identifier>-<uid>; the spare one /tmp/<identifier>-<uid>-XXXXXX.
SecondLaunchSocketFolder second_launch_socket_folder(const std::optional<std::filesystem::path>& runtime_folder,
                                                     std::string_view identifier);
// The name of the running instance's socket in that folder for the data directory `directory`, from its
// device and inode ("<device>-<inode>.sock", hexadecimal); empty when it cannot be examined.
std::string second_launch_socket_name(const std::filesystem::path& directory);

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

// A start that took the lock but does not run: the data directory is claimed by a holder that may still
// run, or by a claim it cannot read; what() names it and says how to go on.
class DataFolderInUse : public SecondLaunchNotTaken {
 public:
  using SecondLaunchNotTaken::SecondLaunchNotTaken;
};

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Becomes the running instance of the data directory `directory` (Primary, listening in a folder of
  // `sockets`, `on_second` called for every later launch) or, when one runs already, hands `this_launch`
  // over to it (Secondary; the caller should end at once). A launch that is not taken throws
  // SecondLaunchNotTaken, a start that finds the data directory claimed DataFolderInUse; a data directory,
  // a lock or a claim that cannot be made, opened, taken or written throws CommandError (a file system
  // that gives no locks is named as the cause: core/file_locks.h). A running instance whose socket cannot
  // be set up runs on holding the lock, logs why (kept for the log file, which start-up makes later:
  // shell::log_early) and writes it in its record, where later launches read it and end at once, saying
  // why.
  static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& directory,
                                                 const SecondLaunchSocketFolder& sockets,
                                                 const SecondLaunch& this_launch, SecondInstanceCallback on_second);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

  // From now on every launch is told to wait: the exit is under way. Any thread; a reply's take() on the
  // same thread afterwards answers "wait".
  void stop_taking_launches();
  // Whether the program this process executes next (a restart) inherits the lock, so that it runs on
  // holding it without a moment free; false again after an exec that failed. The record keeps naming this
  // process, which the restarted run is, but no socket until that run listens.
  void pass_lock_on_exec(bool pass);
  // The end of the run: the socket, its spare folder and the claim go, so that no start, through any
  // mount, finds this run named there. The lock stays held until the process ends. Async-signal-safe; any
  // thread; once (the shell's last words call it, shell/last_words.h, as may the destructor).
  void clear_holder() noexcept;

 private:
  struct Incoming;
  SingleInstance() = default;
  void listen_loop();
  bool serve(Incoming& incoming);
  void finish(Incoming& incoming);
  // Accepts the connections waiting; false when it stopped for want of descriptors or memory.
  bool accept_waiting(std::vector<Incoming>& incoming);

  // Writes `holder` as this run's record, in one step; throws CommandError when it cannot.
  void write_holder(const LockHolder& holder);

  Role role_ = Role::Secondary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that wakes the listener at destruction
  int data_fd_ = -1;  // the data directory, in which the claim is named
  LockHolder holder_;  // this run as its claim names it (Primary)
  std::optional<HolderClaim> claim_;
  std::atomic<bool> cleared_{false};
  std::filesystem::path lock_path_;
  int socket_folder_fd_ = -1;  // the socket's folder, through which the socket is named
  std::filesystem::path socket_path_;
  std::string socket_name_;   // its name in that folder
  std::string spare_folder_;  // the socket's folder when this run made it with mkdtemp, removed at its end
  std::shared_ptr<SecondLaunchGate> gate_;
  SecondInstanceCallback on_second_;
  std::thread listener_;
};

// The wire form of one forwarded launch; bounded at 1 MiB and 4096 arguments. For tests.
std::string encode_second_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(std::string_view bytes);

}  // namespace qm::desktop
