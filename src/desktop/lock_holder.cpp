/*
 * Turns a LockHolder into its text record and back, and judges from two of them whether the
 * process behind one may still run. The judgement goes in layers: boot and machine are compared
 * first, and the pid is looked up only for a holder of this boot, because it means nothing
 * elsewhere. A holder that is neither of this boot nor shown to be of an earlier one counts as
 * possibly running.
 */
#include "desktop/lock_holder.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "core/exact_number.h"
#include "core/hex.h"
#include "core/process_stat.h"
#include "core/random.h"
#include "core/time.h"
#include "core/utf8.h"

namespace qm::desktop {
namespace {

// A token is this many random bytes, in lower-case hexadecimal: it becomes part of a file name.
constexpr std::size_t kTokenBytes = 16;

// The cast lets the bytes of UTF-8 text through: from 0x80 up they would be negative in a signed
// char and fail the comparison.
bool fits(char ch) { return static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f; }

// The value made to fit on its line: what does not is replaced by '?'.
std::string one_line(std::string_view value) {
  std::string out(value);
  // "a\nb" becomes "a?b", so a value can never begin a line of its own.
  std::replace_if(out.begin(), out.end(), [](char ch) { return !fits(ch); }, '?');
  return out;
}

// The first line of a small system file, without its line end; empty when it cannot be read.
std::string first_line_of(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return one_line(line);
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed array is offered, so the name ends in NUL even if it was cut to
  // fit.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return one_line(name);
}

std::string machine_id() {
  std::string id = first_line_of("/etc/machine-id");
  return id.empty() ? first_line_of("/var/lib/dbus/machine-id") : id;
}

}  // namespace

bool fits_on_record_line(std::string_view value) { return std::all_of(value.begin(), value.end(), fits); }

std::string encode_lock_holder(const LockHolder& h) {
  std::string out = fmt::format("{}\nhost {}\nmachine {}\nboot {}\npid {}\nstart {}\nsince {}\ntoken {}\n",
                                kLockHolderForm, one_line(h.host), one_line(h.machine), one_line(h.boot), h.pid,
                                h.start, h.since_ms, one_line(h.token));
  if (!h.socket.empty()) out += fmt::format("socket {}\n", one_line(h.socket.native()));
  if (!h.unreachable.empty()) out += fmt::format("unreachable {}\n", one_line(h.unreachable));
  return out;
}

// Keys may come in any order, an unknown key is skipped and the last of a repeated key wins.
std::optional<LockHolder> decode_lock_holder(std::string_view text) {
  // The line end is checked too, else a first line that merely begins with the form, such as one
  // ending in "12", would pass.
  if (!text.starts_with(kLockHolderForm) || !text.substr(kLockHolderForm.size()).starts_with('\n')) return std::nullopt;
  text.remove_prefix(kLockHolderForm.size() + 1);
  LockHolder h;
  bool host = false, boot = false, pid = false, start = false, token = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // A record is written whole, each line ended: a last line without its end was cut short.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Only the first space splits, so a value may hold spaces; an empty value still has the space
    // after its key.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    // What the writer cannot have written is no record of this form.
    if (!fits_on_record_line(value)) return std::nullopt;
    if (key == "host") {
      h.host = value, host = true;
    } else if (key == "machine") {
      h.machine = value;
    } else if (key == "boot") {
      h.boot = value, boot = true;
    } else if (key == "pid") {
      // kill(2) reads 0 and negative numbers as process groups, so holder_process_runs must never
      // get one.
      pid = parse_exact_number(value, h.pid) && h.pid > 0;
      if (!pid) return std::nullopt;
    } else if (key == "start") {
      start = parse_exact_number(value, h.start);
      if (!start) return std::nullopt;
    } else if (key == "since") {
      if (!parse_exact_number(value, h.since_ms)) return std::nullopt;
    } else if (key == "token") {
      // Exactly 32 lower-case hex digits: successor_name puts the token into a file name, where a
      // '/' would lead elsewhere.
      token = is_lower_hex(value, 2 * kTokenBytes);
      if (!token) return std::nullopt;
      h.token = value;
    } else if (key == "socket") {
      h.socket = std::filesystem::path(std::string(value));
    } else if (key == "unreachable") {
      h.unreachable = value;
    }
  }
  // Flags tell a missing line from an empty or zero value: "start 0" is accepted, no start line is
  // not.
  if (!host || !boot || !pid || !start || !token) return std::nullopt;
  return h;
}

std::optional<std::uint64_t> process_start(pid_t pid, int& error) {
  const auto stat = read_process_stat(pid, error);
  // A zombie keeps its number until its parent reaps it, but runs no more.
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return stat->start;
}

LockHolder this_process_as_holder() {
  LockHolder h;
  h.host = host_name();
  h.machine = machine_id();
  h.boot = first_line_of("/proc/sys/kernel/random/boot_id");
  h.pid = ::getpid();
  int error = 0;
  h.start = process_start(h.pid, error).value_or(0);
  h.since_ms = unix_millis_now();
  h.token = hex_lower(random_bytes(kTokenBytes));
  return h;
}

bool of_this_boot(const LockHolder& holder, const LockHolder& me) {
  // A machine id missing on either side is no difference; the boot ids then decide alone.
  const bool machines_differ = !holder.machine.empty() && !me.machine.empty() && holder.machine != me.machine;
  return !holder.boot.empty() && holder.boot == me.boot && !machines_differ;
}

bool of_an_earlier_boot(const LockHolder& holder, const LockHolder& me) {
  return !of_this_boot(holder, me) && !holder.machine.empty() && holder.machine == me.machine &&
         holder.host == me.host;
}

bool holder_process_runs(const LockHolder& holder, const LockHolder& me) {
  if (!of_this_boot(holder, me)) return false;
  int error = 0;
  // The start tells a reused number apart: a record of pid 500 with start 1000 does not match a
  // live process 500 with start 9000.
  if (const auto start = process_start(holder.pid, error)) return *start == holder.start;
  if (error == 0) return false;
  // Signal 0 only probes. A failure such as EPERM still means that the process exists; ESRCH alone
  // says it is gone.
  return ::kill(holder.pid, 0) == 0 || errno != ESRCH;
}

bool holder_may_still_run(const LockHolder& holder, const LockHolder& me) {
  if (of_this_boot(holder, me)) {
    // Must come before the lookup, which would find this very process alive. exec keeps pid and
    // start while the token is new, so those two are compared and not the whole record.
    if (holder.pid == me.pid && holder.start == me.start) return false;
    return holder_process_runs(holder, me);
  }
  return !of_an_earlier_boot(holder, me);
}

std::string describe_lock_holder(const LockHolder& h) {
  // The record admits any byte from 0x80 up, so the host may not be valid UTF-8.
  std::string text = fmt::format("process {} on host \"{}\"", h.pid, utf8_lossy(h.host));
  if (h.since_ms > 0) text += fmt::format(", holding it since {}", utc_timestamp(h.since_ms));
  return text;
}

}  // namespace qm::desktop
