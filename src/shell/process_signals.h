// The process's signals as the program takes them. SIGTERM (a logout or a shutdown; `kill`), SIGHUP (the
// terminal closed) and SIGINT (Ctrl+C) ask the program to end: they become the application's exit
// requests, so that its exit steps run (the placement saved, the page asked and waited for, the preview
// copies removed) instead of the process dying where it stands. SIGPIPE ends nothing: a write into a pipe
// or socket whose reader has gone fails with EPIPE, which each writer handles.
//
// ExitSignals is the seam both hosts use. While one lives, the three signals no longer end the process:
// their handler only writes the signal's number into a pipe of the process (a write is all a handler may
// safely do), whose read end the host's main loop watches (fd()); on the main thread the host then calls
// deliver(), which takes the signals caught and hands each to the application:
//   - an exit request without a code, held and coordinated with the page like any other;
//   - but one that comes while an exit asked for by an earlier signal is still held (the page has not
//     confirmed it yet) is an exit request with the code 128 + its number, which goes ahead at once.
// Each is logged with the signal's name.
//
// One lives at a time in a process; it is made and ended on the main thread, by a host for the run of its
// loop. Its end puts back the actions it replaced, so that a signal before or after the loop takes the
// action it had before. The pipe lives as long as the process: a handler still running on another thread
// as the object goes never writes into a descriptor that has been closed (and perhaps reused).
#pragma once

#include <signal.h>

#include <array>
#include <string_view>
#include <vector>

namespace qm::shell {

class App;

// The signals that ask the program to end, and the name the log gives each ("SIGTERM").
inline constexpr std::array<int, 3> kExitSignals = {SIGTERM, SIGINT, SIGHUP};
std::string_view exit_signal_name(int signal_number);

class ExitSignals {
 public:
  // Installs the handler of kExitSignals. Throws std::system_error when the pipe cannot be made or a
  // handler cannot be installed, std::logic_error when another ExitSignals lives.
  ExitSignals();
  // Puts back the actions it replaced; signals caught and not delivered are dropped.
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // Readable while a caught signal waits to be delivered; never closed.
  int fd() const;
  // The signals caught since the last call, oldest first; never blocks. Main thread.
  std::vector<int> take();
  // Takes the signals caught and asks the application to exit for each, as said above. Main thread: it
  // calls App::request_exit.
  void deliver(App& app);

 private:
  std::array<struct sigaction, kExitSignals.size()> replaced_{};
  bool earlier_exit_asked_ = false;
};

// Makes SIGPIPE end nothing; once, from main, before any thread starts. The signal is caught by a handler
// that does nothing rather than ignored, so that the programs this one starts (the desktop's opener, the
// program itself again) begin with its default action, as an exec resets a caught signal and keeps an
// ignored one.
void ignore_broken_pipes();

}  // namespace qm::shell
