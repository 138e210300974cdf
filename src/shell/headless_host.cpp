#include "shell/headless_host.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <istream>
#include <ostream>
#include <thread>

#include "core/base64.h"
#include "core/log.h"
#include "json/decode_error.h"
#include "json/value.h"
#include "json/writer.h"
#include "shell/app.h"
#include "shell/fatal.h"

namespace qm::shell {

namespace {
constexpr std::string_view kTarget = "quire_mark_desktop_lib::headless";

// A request member that must be a JSON string when present.
std::optional<std::string> string_member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(fmt::format("\"{}\" must be a string", key));
  return it->get<std::string>();
}

Headers headers_member(const nlohmann::json& o) {
  Headers out;
  auto it = o.find("headers");
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_object()) throw std::invalid_argument("\"headers\" must be an object");
  for (auto& [name, value] : it->items()) {
    if (!value.is_string()) throw std::invalid_argument("header values must be strings");
    out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

std::optional<Bytes> body_member(const nlohmann::json& o) {
  auto text = string_member(o, "bodyBase64");
  if (!text) return std::nullopt;
  auto bytes = base64_decode(*text);
  if (!bytes) throw std::invalid_argument("\"bodyBase64\" is not valid Base64");
  return std::move(*bytes);
}

std::string reply_line(const std::string& id_json, const Reply& reply) {
  std::string line = "{\"id\":" + id_json;
  if (const auto* ok = std::get_if<OkJson>(&reply)) {
    line += ",\"ok\":" + ok->json;
  } else if (const auto* bytes = std::get_if<OkBytes>(&reply)) {
    line += ",\"okBase64\":";
    json::append_escaped_string(line, base64_encode(bytes->bytes));
  } else {
    line += ",\"error\":" + rejection_json(reply);
  }
  line += '}';
  return line;
}

std::string response_line(const std::string& id_json, const SchemeResponse& r) {
  std::string line = "{\"id\":" + id_json + ",\"response\":{\"status\":" + std::to_string(r.status) +
                     ",\"headers\":[";
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    if (i) line += ',';
    line += '[';
    json::append_escaped_string(line, r.headers[i].first);
    line += ',';
    json::append_escaped_string(line, r.headers[i].second);
    line += ']';
  }
  line += "],\"bodyBase64\":";
  json::append_escaped_string(line, base64_encode(r.body));
  line += "}}";
  return line;
}

}  // namespace

// The main-thread queue. Shared with the reader thread, which may outlive run() while it waits for input.
struct HeadlessHost::Loop {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::optional<int> stop_code;
  // Requests read but not yet answered. At the end of the input the host waits (boundedly) for them, so
  // that a peer which writes its requests and closes its end still reads every answer.
  int outstanding = 0;
  std::condition_variable answered;
};

// Marks one request answered exactly once: when its reply was written, or when it is dropped unanswered.
class HeadlessHost::Outstanding {
 public:
  explicit Outstanding(std::shared_ptr<HeadlessHost::Loop> loop) : loop_(std::move(loop)) {}
  ~Outstanding() { done(); }
  Outstanding(const Outstanding&) = delete;
  Outstanding& operator=(const Outstanding&) = delete;
  void done();

 private:
  std::shared_ptr<HeadlessHost::Loop> loop_;
  std::atomic<bool> done_{false};
};

namespace {
// How long the end of the input waits for answers still being worked on.
constexpr auto kDrainLimit = std::chrono::seconds(10);
}  // namespace

void HeadlessHost::Outstanding::done() {
  if (done_.exchange(true)) return;
  std::lock_guard lock(loop_->mu);
  --loop_->outstanding;
  loop_->answered.notify_all();
}

HeadlessHost::HeadlessHost(std::istream& in, std::ostream& out)
    : in_(in), out_(out), loop_(std::make_shared<Loop>()), windows_({headless_monitor()}) {
  // A tied input stream flushes its output stream before every read, on the reader thread and outside
  // the output lock, racing the threads that write replies. Replies are flushed whole by write_line.
  in_.tie(nullptr);
}

HeadlessHost::~HeadlessHost() = default;

int HeadlessHost::run(App& app) {
  // The reader only posts: every line is handled on the main thread, in arrival order. It holds the app
  // handle so that a line posted late still finds it.
  std::thread reader([this, loop = loop_, handle = app.handle()] {
    std::string line;
    while (std::getline(in_, line)) {
      if (line.empty()) continue;
      std::lock_guard lock(loop->mu);
      if (loop->stop_code) return;
      ++loop->outstanding;
      auto pending = std::make_shared<Outstanding>(loop);
      loop->tasks.push_back([this, handle, line, pending] { handle_line(*handle, line, pending); });
      loop->cv.notify_one();
    }
    {
      std::unique_lock lock(loop->mu);
      loop->answered.wait_for(lock, kDrainLimit, [&] { return loop->outstanding <= 0 || loop->stop_code; });
    }
    // The page is gone: exit with the explicit code 0.
    handle->exit(0);
  });
  reader.detach();

  std::unique_lock lock(loop_->mu);
  for (;;) {
    loop_->cv.wait(lock, [&] { return loop_->stop_code || !loop_->tasks.empty(); });
    if (loop_->stop_code) return *loop_->stop_code;
    auto task = std::move(loop_->tasks.front());
    loop_->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const FatalError&) {
      throw;  // a stop of the program, not a failure of one task
    } catch (const std::exception& e) {
      log::error(kTarget, "a main-thread task failed: {}", e.what());
    }
    lock.lock();
  }
}

void HeadlessHost::post(std::function<void()> task) {
  std::lock_guard lock(loop_->mu);
  loop_->tasks.push_back(std::move(task));
  loop_->cv.notify_one();
}

void HeadlessHost::stop(int code) {
  std::lock_guard lock(loop_->mu);
  if (!loop_->stop_code) loop_->stop_code = code;
  loop_->cv.notify_one();
}

void HeadlessHost::create_window(App& app, const WindowSpec& window_spec) {
  if (windows_.contains(window_spec.label)) {
    throw map_framework_error(fmt::format("a window with the label `{}` already exists", window_spec.label));
  }
  // The events of the virtual windows reach the application on the main thread, as a real window's do.
  windows_.set_event_sink([this, weak = std::weak_ptr<App>(app.handle())](const std::string& label,
                                                                            const WindowEvent& event) {
    post([this, weak, label, event] {
      auto app = weak.lock();
      if (!app) return;
      if (event.kind == WindowEvent::Kind::CloseRequested) {
        app->close_requested(label);
        return;
      }
      app->window_event(label, event);
      // The last window gone: nobody is left to talk to.
      if (event.kind == WindowEvent::Kind::Destroyed && windows_.window_labels().empty()) app->request_exit(0);
    });
  });
  VirtualWindow w;
  w.inner_size = PhysicalSize{static_cast<std::uint32_t>(std::max(0.0, std::round(window_spec.width))),
                              static_cast<std::uint32_t>(std::max(0.0, std::round(window_spec.height)))};
  w.visible = window_spec.visible;
  w.decorated = window_spec.decorations;
  w.title = window_spec.title;
  w.limits.min_width = window_spec.min_width;
  w.limits.min_height = window_spec.min_height;
  windows_.put(window_spec.label, std::move(w));
}

bool HeadlessHost::has_window(std::string_view label) const { return windows_.contains(label); }

void HeadlessHost::window_op(std::string_view label, WindowOp op) {
  switch (op) {
    case WindowOp::Show:
      windows_.set_flag(label, WindowFlag::Visible, true);
      return;
    case WindowOp::Unminimize:
      windows_.act(label, WindowAction::Unminimize);
      return;
    case WindowOp::Focus:
      windows_.set_flag(label, WindowFlag::Focused, true);
      return;
  }
}

std::optional<Theme> HeadlessHost::system_theme(std::string_view label) {
  if (!windows_.contains(label)) throw map_framework_error("window not found");
  return std::nullopt;
}

void HeadlessHost::set_background(std::string_view, std::uint32_t) {}

void HeadlessHost::deliver_event(const EventMessage& m) {
  std::string line = "{\"event\":";
  json::append_escaped_string(line, m.event);
  line += ",\"target\":";
  if (m.target.empty()) {
    line += "null";
  } else {
    json::append_escaped_string(line, m.target);
  }
  line += ",\"payload\":" + m.payload.json + "}";
  write_line(line);
}

void HeadlessHost::run_page_callback(std::string_view webview, std::uint64_t callback_id, const OkJson& argument) {
  std::string line = fmt::format("{{\"callback\":{},\"webview\":", callback_id);
  json::append_escaped_string(line, webview);
  line += ",\"argument\":" + argument.json + "}";
  write_line(line);
}

void HeadlessHost::write_line(const std::string& line) {
  std::lock_guard lock(out_mu_);
  out_ << line << '\n';
  out_.flush();
}

void HeadlessHost::flush() {
  std::lock_guard lock(out_mu_);
  out_.flush();
}

void HeadlessHost::handle_line(App& app, const std::string& line, std::shared_ptr<Outstanding> pending) {
  nlohmann::json request;
  std::string id_json;
  try {
    request = json::parse_json(line);
    if (!request.is_object()) throw std::invalid_argument("a request must be a JSON object");
    auto id = request.find("id");
    id_json = id == request.end() ? "null" : json::write_json(*id);

    if (request.contains("cmd")) {
      InvokeRequest call;
      call.cmd = string_member(request, "cmd").value();
      call.window = string_member(request, "window").value_or("main");
      call.webview = call.window;
      call.origin = string_member(request, "origin").value_or(app.config().app_origin);
      call.headers = headers_member(request);
      if (auto body = body_member(request)) {
        call.body = std::move(*body);
      } else {
        auto args = request.find("args");
        call.body = args == request.end() ? nlohmann::json::object() : *args;
      }
      call.responder = Responder([this, id_json, pending](Reply reply) {
        write_line(reply_line(id_json, reply));
        if (pending) pending->done();
      });
      app.invoke(std::move(call));
    } else if (request.contains("uri")) {
      SchemeRequest r;
      r.uri = string_member(request, "uri").value();
      r.method = string_member(request, "method").value_or("GET");
      r.headers = headers_member(request);
      r.body = body_member(request).value_or(Bytes{});
      SchemeContext ctx{string_member(request, "window").value_or("main")};
      app.handle_scheme_request(ctx, std::move(r), [this, id_json, pending](SchemeResponse response) {
        write_line(response_line(id_json, response));
        if (pending) pending->done();
      });
    } else {
      throw std::invalid_argument("a request needs \"cmd\" or \"uri\"");
    }
  } catch (const json::DecodeError& e) {
    log::warn(kTarget, "headless request ignored: {}", e.text());
  } catch (const std::exception& e) {
    log::warn(kTarget, "headless request ignored: {}", e.what());
  }
}

}  // namespace qm::shell
