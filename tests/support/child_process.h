// A child process with pipes on its standard streams, for the tests that drive the executable. Reads
// wait at most a generous safety limit so that a broken child fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/lock_holder.h"

namespace qm::shell::testing {

// The environment of a program run on a data folder of its own under `root`: XDG_DATA_HOME,
// XDG_STATE_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR (root/run, made here 0700, as a login
// makes it) and HOME below it, PATH the system's.
std::map<std::string, std::string> isolated_environment(const std::filesystem::path& root);
// The program's own log file in a run on isolated_environment(root): below its XDG_STATE_HOME.
std::filesystem::path program_log_file(const std::filesystem::path& root);

// How a program run to its end ended: its exit code and what it wrote to its standard error.
struct Ended {
  int code;
  std::string errors;
};
// `quiremark --headless` with `arguments` in exactly the environment `env`, its input closed, run to its
// end: were it to run as an instance, it would end at once with 0 for want of a page.
Ended run_headless_to_the_end(const std::map<std::string, std::string>& env,
                              const std::vector<std::string>& arguments = {});

class ChildProcess {
 public:
  // Starts `program` with `args` and exactly the environment `env`; the standard streams among `closed`
  // (1, 2) are closed in the child, as a shell's `>&-` leaves them.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::vector<int>& closed = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_line(const std::string& line);
  void close_stdin();
  // Closes this side of the child's standard output or standard error: its reader is gone, and the
  // child's next write there fails (nothing more is read from it here).
  void close_stdout();
  void close_stderr();
  // Sends the child a signal.
  void send_signal(int signal_number);
  // The next line of the standard output without its line end; nothing at the end of the output.
  std::optional<std::string> read_line();
  // The same, or nothing once `limit_ms` went by without a whole line (the child may write it later).
  std::optional<std::string> read_line_within(int limit_ms);
  // Waits for the end; the exit code, or 128 + the signal number.
  int wait();
  // Whether a signal ended it, rather than an exit with a code (after wait()).
  bool ended_by_signal() const { return ended_by_signal_; }
  // The child's process id, for reading its /proc entry while it runs.
  pid_t pid() const { return pid_; }
  // Everything the child wrote to its standard error (after wait()).
  const std::string& stderr_text() const { return stderr_; }
  // The last few thousand bytes of it, for a failure message.
  std::string stderr_tail() const;

 private:
  std::optional<std::string> read_line_for(int limit_ms, bool limit_is_a_failure);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  std::string stderr_;
  std::optional<int> status_;
  bool ended_by_signal_ = false;
};

// What is wrong with the signal state a program began with, as its /proc/<pid>/status gives it (the
// "SigBlk:" and "SigIgn:" lines are enough): a signal blocked, or SIGPIPE, SIGTERM, SIGINT or SIGHUP
// ignored. Empty when nothing is; for the programs that the program under test starts.
std::string signal_state_faults(const std::string& status_text);
// Whether `signal_number` still waits, sent to the process `pid` and not yet taken by any of its threads.
bool signal_pending(pid_t pid, int signal_number);
// The holder the claim in the data folder `data` names; none when there is no claim or it cannot be read.
std::optional<desktop::LockHolder> named_holder(const std::filesystem::path& data);
// A process that has ended: its number, which no process has now (for a while).
pid_t ended_process();
// The text of a program for a test to put in place of one that the program under test starts (such as
// xdg-open): it writes its own signal state, as it began, to `state_file` for signal_state_faults (whole,
// once it is there), then appends its first argument and a line end to `arguments_file`. A Perl script:
// a shell clears the signal mask it began with before its first command runs.
std::string signal_state_recorder(const std::filesystem::path& state_file,
                                  const std::filesystem::path& arguments_file);
// Writes `text` (a script with its #! line, such as signal_state_recorder's) as the program `path`, which
// its owner alone may read, write and run; the folder it goes in must be there.
void write_program(const std::filesystem::path& path, const std::string& text);

}  // namespace qm::shell::testing
