// LockHolder: which process holds the single-instance lock, as its record in the data folder names it
// while that process runs (holder_claim.h keeps the record's file). A lock on a network or FUSE file
// system is only as wide as the mount it is taken through: two mounts of one data folder (two machines
// sharing a home, or one machine mounting it twice) each grant it. The record is seen through every
// mount, so a start that takes the lock but finds a holder that may still run stays out; one that finds a
// holder that cannot be running (this machine at an earlier boot, as after a power cut; a process of this
// boot that has ended, or whose number another process has since taken) takes over, as it takes over the
// lock itself.
//
// "This machine now" is told by the boot id (with the machine id, where both records carry one): a host
// name may change while the program runs (hostnamectl, DHCP) and names the holder for the user only.
// "This machine at an earlier boot" needs the machine id and the host name both to match: machines cloned
// from one image share a machine id.
//
// The record is text, one "key value" line each, under a first line that names its form; every value
// fits on its line (fits_on_record_line), which the writer makes so and the reader checks. Pure functions
// but for this_process_as_holder and the process lookups, which read /proc; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

struct LockHolder {
  std::string host;     // the host name, for the user's eyes
  std::string machine;  // the machine id (/etc/machine-id), empty where there is none
  std::string boot;     // the boot id (/proc/sys/kernel/random/boot_id)
  pid_t pid = 0;
  std::uint64_t start = 0;     // the process's start, in clock ticks after boot (/proc/<pid>/stat)
  std::int64_t since_ms = 0;   // when it took the lock (wall clock), for the user's eyes only
  std::string token;           // this record's own random name: the claim that takes it over is named by it
  std::filesystem::path socket;  // where it hears later launches; empty while it does not (yet)
  std::string unreachable;       // why it cannot hear them; empty when it can or is not listening yet
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

// The first line of a record: its form.
inline constexpr std::string_view kLockHolderForm = "quiremark-lock-holder 1";

// Whether `value` fits on a line of the record: no control character (a line end among them) and no DEL.
bool fits_on_record_line(std::string_view value);

// The record of `holder`; a value that does not fit on its line has those characters replaced by '?'.
std::string encode_lock_holder(const LockHolder& holder);
// The holder a whole record of this form names; nothing for anything else (another form, a record cut
// short, a value that does not fit on its line).
std::optional<LockHolder> decode_lock_holder(std::string_view text);

// This process, as it names itself in its record, taking the lock now (a new token).
LockHolder this_process_as_holder();

// The start of the process `pid` as /proc/<pid>/stat gives it: nothing when there is no such process or
// it has ended (a zombie); the lookup's errno in `error` when /proc cannot tell (0 otherwise).
std::optional<std::uint64_t> process_start(pid_t pid, int& error);

// Whether the holder is of this machine as it runs now, as `me` (this process) sees it: the same boot id,
// and the same machine id where both carry one.
bool of_this_boot(const LockHolder& holder, const LockHolder& me);

// Whether the holder is of this machine at another boot: another boot id, the same machine id (both
// known) and the same host name.
bool of_an_earlier_boot(const LockHolder& holder, const LockHolder& me);

// Whether the holder's process runs, as `me` sees it: one of this boot whose number and start a live
// process has (`me` itself among them). A process /proc cannot tell about is taken to run while kill(2)
// finds it.
bool holder_process_runs(const LockHolder& holder, const LockHolder& me);

// Whether the holder may still be running, as `me` sees it: one of this boot may while a process of its
// number and start runs, unless that is `me` itself (the run before a restart's exec, which became this
// one); one of an earlier boot cannot; one of any other machine may.
bool holder_may_still_run(const LockHolder& holder, const LockHolder& me);

// "process 1234 on host "reader-pc", holding it since 2025-03-01T10:00:00.000Z": the holder for a message.
std::string describe_lock_holder(const LockHolder& holder);

}  // namespace qm::desktop
