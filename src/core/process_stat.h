// ProcessStat: the fields of a process's /proc/<pid>/stat line that the program reads (its name, state,
// parent and start). The name (comm) may hold spaces and parentheses, so every field after it is counted
// from the line's last ')'. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct ProcessStat {
  std::string name;         // comm, without its parentheses
  char state = '?';         // 'R', 'S', 'Z' (a zombie), 'X' (dead), ...
  pid_t parent = 0;
  std::uint64_t start = 0;  // clock ticks after boot: with the pid, names the process within one boot
};

// The fields of the text of a /proc/<pid>/stat line; nothing when it is not one (cut short among them).
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// The stat line of the process `pid`, parsed: nothing when there is no such process (`error` 0) or when
// /proc cannot tell (the errno of the lookup in `error`, EIO for a line that does not parse).
std::optional<ProcessStat> read_process_stat(pid_t pid, int& error);

}  // namespace qm
