#include "core/process_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/exact_number.h"
#include "core/unique_fd.h"

namespace qm {
namespace {

// The next field of `rest` (fields are separated by single spaces), taken off its front.
std::string_view next_field(std::string_view& rest) {
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  const auto end = rest.find_first_of(" \n");
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime ...": the state is field 3, the start 22.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessStat stat;
  stat.name = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  const std::string_view state = next_field(rest);
  if (state.size() != 1) return std::nullopt;
  stat.state = state.front();
  if (!parse_exact_number(next_field(rest), stat.parent)) return std::nullopt;
  for (int field = 5; field < 22; ++field) {
    if (next_field(rest).empty()) return std::nullopt;
  }
  if (!parse_exact_number(next_field(rest), stat.start)) return std::nullopt;
  return stat;
}

std::optional<ProcessStat> read_process_stat(pid_t pid, int& error) {
  error = 0;
  UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT && errno != ESRCH) error = errno;
    return std::nullopt;
  }
  // The line is read whole in one call (the kernel writes it at once); a name of 64 bytes and 52 numbers
  // of 20 digits each fit well within the buffer.
  char text[4096];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), text, sizeof text)) < 0 && errno == EINTR) {
  }
  if (n < 0) {
    // A process that ended between the open and the read.
    if (errno != ESRCH) error = errno;
    return std::nullopt;
  }
  auto stat = parse_process_stat(std::string_view(text, static_cast<std::size_t>(n)));
  if (!stat) error = EIO;
  return stat;
}

}  // namespace qm
