// HeadlessHost: the host of `quiremark --headless`, where a JSON-lines peer takes the web application's
// place. Requests come one JSON object a line on the input, replies and events go one object a line to
// the output, and nothing else is written there (logs go to the log file and to standard error).
//
//   {"id": <any>, "cmd": "<command>", "args": {…}, "window": "main", "origin": "…"}   an IPC call
//   {"id": <any>, "cmd": "<command>", "headers": {name: value}, "bodyBase64": "…"}   a raw-body call
//   {"id": <any>, "uri": "qmblob://localhost/cover/ID", "method", "headers", "bodyBase64"}   a scheme request
//     (of the window "window", default "main"; a URI of the application's own scheme is answered from the
//     embedded web application as a window host serves it, every other through App's custom schemes; the
//     window's response-header rules, response_header_rules.h, then see the response)
//   -> {"id": …, "ok": <value>} | {"id": …, "error": <rejection>} | {"id": …, "okBase64": "…"}
//      | {"id": …, "response": {"status": N, "headers": [[name, value], …], "bodyBase64": "…"}}
//   events: {"event": "<name>", "target": "<window label>" | null, "payload": …}
//   page callbacks: {"callback": <id>, "webview": "<label>", "argument": …}
//
// The windows are virtual (virtual_windows.h) on one fixed monitor of 1920×1080 at scale 1 with a work area
// of 1920×1040, so every window command, the built-in window events and the window placement work without
// a display; their events are handled on the main thread like a real window's. A destroyed last window,
// like the end of input, means the page is gone.
//
// Context menus and tray icons are virtual too (virtual_desktop_ui.h): they are kept, not shown; dialogs
// answer from a queue of given answers, which is empty in the executable, so that every dialog answers
// cancelled.
//
// End of input means the page is gone: every request read before it is run and answered, however long
// that takes, and then the host asks for an exit with the explicit code 0. An output that cannot be written
// means the peer is gone too: the host logs it, reads nothing more, lets what it read run (the answers are
// lost, the work is not) and ends as at the end of input. The run's code is 0 only when every request read
// was answered, or when a request itself asked for the exit with its code; otherwise it is not 0 (1 when
// the exit carried 0), and the log says how many requests were left unanswered (lines the reader had
// read and not yet handed on when the run stopped among them). SIGTERM, SIGINT and SIGHUP are exit
// requests (process_signals.h), read by the main loop from their signalfd, between its tasks too. Once
// the peer is gone there is no page to ask: a signal then, or an exit a signal asked for that still
// waits for the page, goes ahead at once as an exit of code 0, which ends the wait for what is still
// being answered.
//
// Lines are read on a reader thread (into one buffer, each line then moved whole into its task) and
// handled on the main thread in arrival order; output lines are written whole, under one lock, from
// whichever thread answers.
//
// Order: commands whose bodies run on the storage executor (settings, key-value entries, blobs and their
// sessions, events, projections, …) start their bodies one at a time in the order their lines arrived,
// so a client may send an open, its chunks and the commit, or two writes of one key, without waiting
// between them. Commands with a blocking call of their own (imports, file sizes, downloads) run beside
// them, and replies may come back in any order: match them by "id".
//
// A line that cannot be handled (not JSON, not an object, no "cmd" or "uri", a member of the wrong type,
// bad "bodyBase64") is answered {"id": <id>, "error": "invalid request line: <reason>"} when its "id"
// could be read, and written to the log and standard error otherwise; the host goes on with the next.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "json/reader.h"
#include "shell/desktop_ui.h"
#include "shell/host.h"
#include "shell/uri_scheme.h"
#include "shell/virtual_desktop_ui.h"
#include "shell/virtual_windows.h"

namespace qm::shell {

class HeadlessHost final : public Host, public DesktopUi {
 public:
  // `in` and `out` must outlive the host and its reader thread (which may outlive run() while it waits
  // for input); for the executable, standard input (json::DescriptorByteSource) and standard output.
  // Made on the main thread, the one that calls run().
  HeadlessHost(json::ByteSource& in, std::ostream& out);
  ~HeadlessHost() override;

  int run(App& app) override;
  void post(std::function<void()> task) override;
  void stop(int code) override;

  void create_window(App& app, const WindowSpec& window_spec) override;
  bool has_window(std::string_view label) const override;
  void window_op(std::string_view label, WindowOp op) override;
  std::optional<Theme> system_theme(std::string_view label) override;
  void set_background(std::string_view label, std::uint32_t rgba) override;
  void deliver_event(const EventMessage& message) override;
  void run_page_callback(std::string_view webview, std::uint64_t callback_id, const OkJson& argument) override;
  LogEcho log_echo() const override { return LogEcho::Stderr; }
  WindowControls& window_controls() override { return windows_; }
  NativeMenus& native_menus() override { return menus_; }
  TrayIcons& tray_icons() override { return trays_; }
  Dialogs& dialogs() override { return dialogs_; }

  // The policy sent with the embedded web application's HTML pages; call before run().
  void set_content_security_policy(std::string csp) { csp_ = std::move(csp); }

  // The stand-ins behind them (virtual_desktop_ui.h), for tests in the same process; main thread.
  VirtualMenus& virtual_menus() { return menus_; }
  VirtualTrayIcons& virtual_tray_icons() { return trays_; }
  QueuedDialogs& queued_dialogs() { return dialogs_; }

  // Waits for a line being written and flushes the output; the only flush of the output stream outside
  // write_line (a flush that raced a writer would send its line twice).
  void flush();

  // Handles one request line (on the main thread); public for tests. `pending` (may be null) is marked
  // done once the line has been answered. "bodyBase64" is decoded from the line's own bytes.
  class Outstanding;
  void handle_line(App& app, std::string_view line, std::shared_ptr<Outstanding> pending = nullptr);

 private:
  struct Loop;
  // False when the line could not be written (now or before): the output has failed.
  bool write_line(const std::string& line);
  // A request of the application's own scheme, answered from the embedded web application.
  SchemeResponse serve_app_page(const std::string& uri) const;

  json::ByteSource& in_;
  std::ostream& out_;
  std::shared_ptr<Loop> loop_;
  // The thread that made the host, which runs it; and, on that thread only, whether the task running is a
  // request's (a request line, or a task posted while one ran).
  const std::thread::id main_thread_ = std::this_thread::get_id();
  bool in_request_ = false;
  // Whether the caller is the main thread running a request's task.
  bool in_request() const { return std::this_thread::get_id() == main_thread_ && in_request_; }
  std::mutex out_mu_;
  std::string csp_;
  VirtualWindows windows_;
  VirtualMenus menus_;
  VirtualTrayIcons trays_;
  QueuedDialogs dialogs_;
};

}  // namespace qm::shell
