// HolderClaim: the running instance's claim on its data folder, "single-instance.holder" beside the lock
// file, whose content is the instance's record (lock_holder.h). The lock (flock on "single-instance.lock")
// keeps out the starts of its own lock domain; the claim keeps out those of every other (another mount of
// the same folder, another machine), because the file system's server, not a mount, decides whether a
// name exists.
//
// A claim is made whole and flushed under a name of its own, then given its name with link(2), which fails
// when the name is taken (where the file system makes no links, an exclusive create writes it in place):
// nobody ever reads a claim being written, and after a crash or a power cut the name is either missing or
// names a whole record. A claim whose holder cannot be running (lock_holder.h) is taken over by a claim
// named after its token, "single-instance.holder.<token>": only one start can make that name, so two
// starts that judged the same claim stale never both win; a start that made it checks that the claims it
// passed are still in place, else takes it back and tries again. The winner then takes the first name by
// rename(2) and removes the stale claims it passed. Its clean end removes its claim.
//
// The functions take the data folder's descriptor and never follow a link in its place. One process calls
// them on one claim from one thread at a time, except HolderClaim::release, which any thread may call at
// the end of the process (async-signal-safe).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop/lock_holder.h"

namespace qm::desktop {

inline constexpr std::string_view kHolderClaimName = "single-instance.holder";

// A claim file as read.
struct ClaimRead {
  enum class Kind { Absent, Record, Unreadable };
  Kind kind = Kind::Absent;
  LockHolder holder;  // Record
  std::string text;   // Record: the file's bytes
  std::string why;    // Unreadable: why, for a message
  bool cut_short = false;  // Unreadable: empty, or a record without its end (still being written in place)
};

ClaimRead read_claim(int folder_fd, const std::string& name);

// The newest claim of the data folder and its file name: the claim "single-instance.holder", or the last
// of the claims that took it over one after the other, while they have not yet taken its name.
struct NamedClaim {
  std::string name;
  ClaimRead read;
};
NamedClaim newest_claim(int folder_fd);

// A claim that cannot be taken: a holder that may still run holds it (`holder`), or the file `name` in its
// place cannot be read as a record (`why`).
class ClaimHeld : public std::runtime_error {
 public:
  ClaimHeld(std::string name, std::optional<LockHolder> holder, std::string why)
      : std::runtime_error(why), name_(std::move(name)), holder_(std::move(holder)) {}
  const std::string& name() const { return name_; }
  const std::optional<LockHolder>& holder() const { return holder_; }

 private:
  std::string name_;
  std::optional<LockHolder> holder_;
};

class HolderClaim {
 public:
  // Claims the data folder (`folder_fd`, a descriptor that may be flushed: O_RDONLY | O_DIRECTORY) for
  // `me`, this process as it names itself. Throws ClaimHeld, or std::system_error when a file cannot be
  // made or written.
  static HolderClaim take(int folder_fd, const LockHolder& me);

  HolderClaim(HolderClaim&&) noexcept = default;
  HolderClaim& operator=(HolderClaim&&) noexcept = default;

  // Replaces the record of this claim with `record` in one step (a new file renamed into its place).
  // Throws std::system_error.
  void rewrite(const LockHolder& record);
  // Removes the claim. Async-signal-safe; any thread; once (a later call does nothing harmful).
  void release() const noexcept;
  // The claim's file name in the data folder.
  const std::string& name() const { return name_; }

 private:
  HolderClaim(int folder_fd, std::string name, std::string token)
      : folder_fd_(folder_fd), name_(std::move(name)), token_(std::move(token)) {}
  int folder_fd_;
  std::string name_;
  std::string token_;  // names this process's files in the making
};

}  // namespace qm::desktop
