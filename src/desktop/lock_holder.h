// LockHolder: which process holds the single-instance lock, as the lock file names it while that process
// runs. A lock on a network or FUSE file system is only as wide as the mount it is taken through: two
// mounts of one data folder (two machines sharing a home, or one machine mounting it twice) each grant
// it. The record in the lock file is seen through every mount, so a start that takes the lock but finds
// a holder that may still run stays out; one that finds a holder that cannot be running (this machine
// at an earlier boot, as after a power cut; a process of this boot that has ended, or whose number another
// process has since taken) takes over, as it takes over the lock itself.
//
// The record is text, one "key value" line each, under a first line that names its form; anything else
// in the file (an empty one, a record cut short by a crash, another build's text) names no holder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

struct LockHolder {
  std::string host;     // the host name
  std::string machine;  // the machine id (/etc/machine-id), empty where there is none
  std::string boot;     // the boot id (/proc/sys/kernel/random/boot_id)
  pid_t pid = 0;
  std::uint64_t start = 0;     // the process's start, in clock ticks after boot (/proc/<pid>/stat)
  std::int64_t since_ms = 0;   // when it took the lock (wall clock), for the user's eyes only
  std::filesystem::path socket;  // where it hears later launches; empty while it does not (yet)
  std::string unreachable;       // why it cannot hear them; empty when it can or is not listening yet
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

std::string encode_lock_holder(const LockHolder& holder);
std::optional<LockHolder> decode_lock_holder(std::string_view text);

// This process, as it names itself in the lock file, taking the lock now.
LockHolder this_process_as_holder();

// The start of the process `pid` as /proc/<pid>/stat gives it: nothing when there is no such process or
// it has ended (a zombie); the lookup's errno in `error` when /proc cannot tell (0 otherwise).
std::optional<std::uint64_t> process_start(pid_t pid, int& error);

// Whether `a` and `b` name the same machine: the same host name and machine id.
bool same_machine(const LockHolder& a, const LockHolder& b);

// Whether the holder's process runs, as `me` (this process) sees it: one of this machine and boot, whose
// number and start a live process has (`me` itself among them). A process /proc cannot tell about is taken
// to run while kill(2) finds it.
bool holder_process_runs(const LockHolder& holder, const LockHolder& me);

// Whether the holder may still be running, as `me` (this process) sees it: one of another machine
// always may; one of this machine at another boot cannot; one of this boot may while a process of its
// number and start runs, unless that is `me` itself (the run before a restart's exec, which became this
// one).
bool holder_may_still_run(const LockHolder& holder, const LockHolder& me);

// "process 1234 on host "reader-pc", holding it since 2025-03-01T10:00:00.000Z": the holder for a message.
std::string describe_lock_holder(const LockHolder& holder);

}  // namespace qm::desktop
