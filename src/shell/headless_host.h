// HeadlessHost: the host of `quiremark --headless`, where a JSON-lines peer takes the web application's
// place. Requests come one JSON object a line on the input, replies and events go one object a line to
// the output, and nothing else is written there (logs go to the log file and to standard error).
//
//   {"id": <any>, "cmd": "<command>", "args": {…}, "window": "main", "origin": "…"}   an IPC call
//   {"id": <any>, "cmd": "<command>", "headers": {name: value}, "bodyBase64": "…"}   a raw-body call
//   {"id": <any>, "uri": "qmblob://localhost/cover/ID", "method", "headers", "bodyBase64"}   a scheme request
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
// End of input means the page is gone: the host asks for an exit with the explicit code 0. Lines are read
// on a reader thread and handled on the main thread in arrival order; output lines are written whole,
// under one lock, from whichever thread answers.
#pragma once

#include <condition_variable>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "shell/host.h"
#include "shell/virtual_windows.h"

namespace qm::shell {

class HeadlessHost final : public Host {
 public:
  // `in` and `out` must outlive the host; the process's streams for the executable.
  HeadlessHost(std::istream& in, std::ostream& out);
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

  // Waits for a line being written and flushes the output; the only flush of the output stream outside
  // write_line (a flush that raced a writer would send its line twice).
  void flush();

  // Handles one request line (on the main thread); public for tests. `pending` (may be null) is marked
  // done once the line has been answered.
  class Outstanding;
  void handle_line(App& app, const std::string& line, std::shared_ptr<Outstanding> pending = nullptr);

 private:
  struct Loop;
  void write_line(const std::string& line);

  std::istream& in_;
  std::ostream& out_;
  std::shared_ptr<Loop> loop_;
  std::mutex out_mu_;
  VirtualWindows windows_;
};

}  // namespace qm::shell
