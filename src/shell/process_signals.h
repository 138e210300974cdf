// The process's signals as the program takes them. SIGTERM (a logout or a shutdown; `kill`), SIGHUP (the
// terminal closed) and SIGINT (Ctrl+C) ask the program to end: they become the application's exit
// requests, so that its exit steps run (the placement saved, the page asked and waited for, the preview
// copies removed) instead of the process dying where it stands. SIGPIPE ends nothing: a write into a pipe
// or socket whose reader has gone fails with EPIPE, which each writer handles.
//
// The three exit signals are blocked in every thread from the start of main (hold_exit_signals, before
// any thread exists, so that every thread inherits the mask) to the process's end, and are read, never
// handled. In the program a thread of its own takes them (watch_exit_signals) and hands them on: while a
// host's loop runs, an ExitSignals reads them from a descriptor that the loop watches (fd()), and on the
// main thread the host calls deliver(), which hands each to the application. Outside a loop (during
// start-up, or once the loop has ended and the exit steps run) they wait and end nothing by themselves:
// one sent during start-up is read as the loop begins. Whatever the main thread does, the watch ends the
// process in bounded time after the first of them (see watch_exit_signals). Without the watch (a test
// of the loops alone) an ExitSignals reads them from a signalfd of its own.
//
// The processes WebKit starts for a window (its web and network processes) inherit the blocked mask: a
// signal sent to the whole process group or session (Ctrl+C in a terminal, a terminal closing, a logout)
// leaves them running, so that the page can still confirm the exit; they end when their parent's
// connection closes. The programs this one starts (the desktop's opener) begin with nothing blocked and
// SIGPIPE at its default action (child_signal_state). The program itself started again by a restart
// begins with the exit signals still blocked, so that one that comes during the exec waits for the new
// run's watch, which reads it as an exit request (prepare_signals_for_exec); one that the run before it
// took drops the restart (leave_exit_signals_to_exec).
//
// A signal that was ignored when the program started (nohup ignores SIGHUP; a script's background job
// starts with SIGINT ignored) stays ignored: it is neither blocked nor read, and the programs this one
// starts inherit it ignored, as a shell's would.
#pragma once

#include <signal.h>
#include <spawn.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::shell {

class App;

// How long the program may still run after the first exit signal before the watch ends it
// (watch_exit_signals), and after a second SIGTERM or SIGINT that its loop took.
inline constexpr std::chrono::seconds kExitSignalGrace{12};
inline constexpr std::chrono::seconds kHurriedExitGrace{1};

// The signals that ask the program to end, and the name the log gives each ("SIGTERM").
inline constexpr std::array<int, 3> kExitSignals = {SIGTERM, SIGINT, SIGHUP};
std::string_view exit_signal_name(int signal_number);

// Blocks those of kExitSignals that are not ignored, in the calling thread; from main, before any thread
// starts, so that no thread ever takes them with their default action (in a run a restart started, they
// are blocked already, and one that came during the exec is pending).
void hold_exit_signals();

// Makes SIGPIPE end nothing; from main, before any thread starts (and again by a restart whose exec
// failed). The signal is caught by a handler
// that does nothing rather than ignored, so that an exec resets it to its default action. (That alone
// does not reach every program this one starts: GLib sets SIGPIPE ignored in the window host's process,
// which an exec keeps and WebKit's processes inherit; the programs this one starts itself have it reset
// by child_signal_state or prepare_signals_for_exec.)
void ignore_broken_pipes();

// Starts the watch of the exit signals: a thread of its own that takes them (a signalfd) from here on and
// hands each to the ExitSignals of the loop that runs then, or keeps it for the next one, so that what the
// main thread does never leaves a signal unseen. It also ends the process itself, with _exit (no atexit
// handlers, no destructors), when the main thread does not:
//   - kExitSignalGrace after the first exit signal (SIGHUP alone too), with 128 + that signal's number;
//     an exit that completes before, on the page's confirmation or at its fallback, keeps its own code;
//   - on a second SIGTERM or SIGINT, with 128 + its number: at once when the loop has not taken the
//     signals before it (the main thread does not get back to its loop), else kHurriedExitGrace later,
//     the loop meanwhile ending the run at once itself. A later SIGHUP hurries nothing.
// Before it ends the process it kills WebKit's processes among the program's descendants and says the last
// words (last_words.h, bounded), and its log line only tries the log's lock. From main, after hold_exit_signals and before any other thread starts;
// once a process. Throws std::system_error when its descriptor cannot be made.
void watch_exit_signals();

// Sets `attributes` so that the program spawned with them begins with no signal blocked and SIGPIPE and
// the exit signals this process reads at their default action (an exit signal ignored at start stays
// ignored). Returns 0 or the error number of the posix_spawnattr call that failed.
int child_signal_state(posix_spawnattr_t& attributes);

// For a restart, just before the exec: from here on the watch leaves the exit signals that come pending,
// blocked, for the program the exec starts, which reads them as exit requests. When the watch has taken
// one in this run already (the restart's exit held for the page, or the exit steps under way, when it
// came), nothing changes and the first of them is answered: the restart is to be dropped, and the run
// ends with its exit's code. Nothing without the watch.
std::optional<int> leave_exit_signals_to_exec();
// The exec failed: the watch takes the exit signals again, those that came meanwhile first.
void take_exit_signals_again();

// The calling thread's signals just before it replaces the process with exec: the exit signals alone
// blocked (so that one that comes during the exec waits for the new run) and SIGPIPE caught by the
// handler that does nothing, which the exec turns into its default action while no other thread of this
// run can die of it first. Answers the mask it had, for an exec that fails.
sigset_t prepare_signals_for_exec();

// The exit signals read on a host's main loop, for the run of that loop. Made and ended on the main thread
// (the one that runs the loop); one lives at a time in a process.
class ExitSignals {
 public:
  // Blocks in the calling thread those of kExitSignals that are not ignored (already blocked when main
  // held them) and opens the signalfd that reads them. Throws std::system_error when the signalfd cannot
  // be made, std::logic_error when another ExitSignals lives.
  ExitSignals();
  // Drops the signals read and not delivered, closes the signalfd and gives the calling thread back the
  // mask it had (in the program the exit signals stay blocked, held by main, to the process's end).
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // Readable while a signal waits to be delivered.
  int fd() const { return fd_; }
  // The signals that came since the last call, oldest first; never blocks. Main thread.
  std::vector<int> take();
  // Takes the signals that came and hands each to the application; never blocks. Main thread: it calls
  // App::request_exit.
  //   - The first (and one after an exit that is no longer held) is an exit request without a code, held
  //     and coordinated with the page like any other.
  //   - SIGTERM or SIGINT that came while an exit asked for by an earlier signal is still held (the page
  //     has not confirmed it yet) is an exit request with the code 128 + its number, which goes ahead at
  //     once. Signals taken in one call came together: none of them is later than another.
  //   - SIGHUP never hurries an exit that is held: logind's session scopes send SIGHUP right after the
  //     SIGTERM of a logout, and that pair must still let the page confirm. It is logged, and the exit
  //     stays held.
  //   - With `nobody_to_ask` (the peer is gone: no page is left to confirm anything) every other signal
  //     is an exit request with the code 0, which goes ahead at once.
  // Each is logged with the signal's name.
  void deliver(App& app, bool nobody_to_ask = false);
  // The peer is gone (no page is left to confirm anything): an exit that an earlier signal asked for and
  // that is still held goes ahead at once with the code 0, as a signal that came now would. Main thread.
  void peer_gone(App& app);

 private:
  sigset_t previous_mask_{};
  void* watch_ = nullptr;  // the watch's list when it runs; otherwise the signals come from a signalfd
  int fd_ = -1;
  bool earlier_exit_asked_ = false;
};

}  // namespace qm::shell
