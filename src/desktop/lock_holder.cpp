#include "desktop/lock_holder.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/time.h"
#include "core/utf8.h"

namespace qm::desktop {
namespace {

constexpr std::string_view kForm = "quiremark-lock-holder 1";

// A value on one line: control characters (a line end among them) become '?'.
std::string one_line(std::string_view value) {
  std::string out(value);
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return out;
}

// The first line of a small system file, without its line end; empty when it cannot be read.
std::string first_line_of(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return one_line(line);
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return one_line(name);
}

std::string machine_id() {
  std::string id = first_line_of("/etc/machine-id");
  return id.empty() ? first_line_of("/var/lib/dbus/machine-id") : id;
}

}  // namespace

std::string encode_lock_holder(const LockHolder& h) {
  std::string out = fmt::format("{}\nhost {}\nmachine {}\nboot {}\npid {}\nstart {}\nsince {}\n", kForm,
                                one_line(h.host), one_line(h.machine), one_line(h.boot), h.pid, h.start,
                                h.since_ms);
  if (!h.socket.empty()) out += fmt::format("socket {}\n", one_line(h.socket.native()));
  if (!h.unreachable.empty()) out += fmt::format("unreachable {}\n", one_line(h.unreachable));
  return out;
}

std::optional<LockHolder> decode_lock_holder(std::string_view text) {
  if (!text.starts_with(kForm) || text.size() == kForm.size() || text[kForm.size()] != '\n') return std::nullopt;
  text.remove_prefix(kForm.size() + 1);
  LockHolder h;
  bool host = false, boot = false, pid = false, start = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // A record is written whole, each line ended: a last line without its end was cut short.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "host") {
      h.host = value, host = true;
    } else if (key == "machine") {
      h.machine = value;
    } else if (key == "boot") {
      h.boot = value, boot = true;
    } else if (key == "pid") {
      pid = parse_number(value, h.pid) && h.pid > 0;
      if (!pid) return std::nullopt;
    } else if (key == "start") {
      start = parse_number(value, h.start);
      if (!start) return std::nullopt;
    } else if (key == "since") {
      if (!parse_number(value, h.since_ms)) return std::nullopt;
    } else if (key == "socket") {
      h.socket = std::filesystem::path(std::string(value));
    } else if (key == "unreachable") {
      h.unreachable = value;
    }
  }
  if (!host || !boot || !pid || !start) return std::nullopt;
  return h;
}

std::optional<std::uint64_t> process_start(pid_t pid, int& error) {
  error = 0;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) {
    error = errno;
    if (error == ENOENT || error == ESRCH) error = 0;
    return std::nullopt;
  }
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string stat = whole.str();
  // "pid (name) state ppid ...": the name may hold anything, so the fields are counted after its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    error = EIO;
    return std::nullopt;
  }
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  // The start is the 22nd field; the state the 3rd.
  std::string field;
  for (int i = 4; i <= 22 && fields >> field; ++i) {
  }
  std::uint64_t start = 0;
  if (!parse_number(std::string_view(field), start)) {
    error = EIO;
    return std::nullopt;
  }
  return start;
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
  return h;
}

bool same_machine(const LockHolder& a, const LockHolder& b) { return a.host == b.host && a.machine == b.machine; }

bool holder_process_runs(const LockHolder& holder, const LockHolder& me) {
  if (!same_machine(holder, me) || holder.boot != me.boot) return false;
  int error = 0;
  if (const auto start = process_start(holder.pid, error)) return *start == holder.start;
  if (error == 0) return false;
  return ::kill(holder.pid, 0) == 0 || errno != ESRCH;
}

bool holder_may_still_run(const LockHolder& holder, const LockHolder& me) {
  if (!same_machine(holder, me)) return true;
  if (holder.pid == me.pid && holder.start == me.start) return false;
  return holder_process_runs(holder, me);
}

std::string describe_lock_holder(const LockHolder& h) {
  std::string text = fmt::format("process {} on host \"{}\"", h.pid, utf8_lossy(h.host));
  if (h.since_ms > 0) text += fmt::format(", holding it since {}", utc_timestamp(h.since_ms));
  return text;
}

}  // namespace qm::desktop
