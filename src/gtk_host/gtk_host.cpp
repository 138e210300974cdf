#include "gtk_host/gtk_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "core/ascii.h"
#include "core/files.h"
#include "core/log.h"
#include "core/system_error_text.h"
#include "core/utf8.h"
#include "gtk_host/display_loss.h"
#include "gtk_host/gtk_dialogs.h"
#include "gtk_host/gtk_log.h"
#include "gtk_host/gtk_menus.h"
#include "gtk_host/gtk_tray_icons.h"
#include "gtk_host/page_bridge.h"
#include "gtk_host/page_probe.h"
#include "gtk_host/webview_folders.h"
#include "shell/app.h"
#include "shell/fatal.h"
#include "shell/plugins/image_resource.h"
#include "shell/plugins/opener_plugin.h"
#include "shell/process_signals.h"
#include "shell/response_header_rules.h"

namespace qm::gtk_host {

namespace {

// The custom schemes the desktop builder registers with App; their requests are answered through
// App::handle_scheme_request. (The application's own origin is served by the host itself.)
constexpr std::array<const char*, 2> kAppSchemes = {"qmplugin", "qmblob"};

// Tasks run per idle dispatch, so that a flood of replies does not starve input and drawing.
constexpr int kTasksPerDispatch = 64;

// The most Base64 symbols of a raw reply one evaluation hands WebKit: the hand-over of a script costs
// the main loop about 4 ms a megabyte, so a reply of hundreds of megabytes goes in parts of this size
// with the loop back between them.
constexpr std::size_t kScriptPartSymbols = std::size_t{16} << 20;

// The origin of a page ("scheme://host[:port]"), as the access check compares it; empty for a page
// without a host (about:blank, data: URLs).
std::string origin_of(const char* uri) {
  if (uri == nullptr) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    origin = fmt::format("{}://{}", scheme, host);
    if (g_uri_get_port(parsed) != -1) origin += fmt::format(":{}", g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

GdkRGBA rgba_of(std::uint32_t rgba) {
  return GdkRGBA{((rgba >> 24) & 0xFF) / 255.0, ((rgba >> 16) & 0xFF) / 255.0, ((rgba >> 8) & 0xFF) / 255.0,
                 (rgba & 0xFF) / 255.0};
}

bool header_is(std::string_view name, std::string_view wanted) { return ascii_iequals(name, wanted); }

void finish_scheme_request(WebKitURISchemeRequest* request, const shell::SchemeResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (header_is(name, "Content-Type")) webkit_uri_scheme_response_set_content_type(reply, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

void fail_scheme_request(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// `source` with its callback and name, attached to the default main context; the caller holds a reference
// on it.
GSource* attach_source(GSource* source, GSourceFunc function, gpointer data, GDestroyNotify notify,
                       const char* name) {
  g_source_set_callback(source, function, data, notify);
  g_source_set_name(source, name);
  g_source_attach(source, nullptr);
  return source;
}

// An idle source of the default main context, attached; the caller holds a reference on it.
GSource* attach_idle(gint priority, GSourceFunc function, gpointer data, GDestroyNotify notify, const char* name) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  return attach_source(source, function, data, notify, name);
}

// Takes `source` off its context (if it is still there) and lets go of the caller's reference.
void drop_source(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

shell::Bytes read_all(GInputStream* stream) {
  shell::Bytes out;
  if (stream == nullptr) return out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    const gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, nullptr);
    if (n <= 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  return out;
}

}  // namespace

// One window of the host: a GtkWindow holding one webview with the same label. Main thread only.
struct HostWindow {
  GtkHost::Impl* impl = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkCssProvider* background = nullptr;
  // Counts the pages committed in the webview: replies to a call of an earlier page are dropped.
  std::uint64_t page_generation = 0;
  bool configured = false;
  int x = 0, y = 0, width = 0, height = 0;
  GdkWindowState state = static_cast<GdkWindowState>(0);
  bool destroyed = false;
  // What GTK keeps no state of, or keeps only as a request to the window manager.
  bool maximizable = true;
  bool minimizable = true;
  bool always_on_top = false;
  bool devtools_open = false;
  std::optional<shell::Theme> theme;
  shell::SizeLimits limits;
  // The last primary or other button press in the page, for the drags the page starts from it.
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> press;
};

class GtkWindowControls final : public shell::WindowControls {
 public:
  explicit GtkWindowControls(GtkHost::Impl& impl) : impl_(impl) {}

  shell::PhysicalPosition outer_position(std::string_view label) override;
  shell::PhysicalSize inner_size(std::string_view label) override;
  double scale_factor(std::string_view label) override;
  bool is_minimized(std::string_view label) override;
  bool is_maximized(std::string_view label) override;
  bool is_fullscreen(std::string_view label) override;
  std::vector<shell::Monitor> available_monitors(std::string_view label) override;
  void set_size(std::string_view label, shell::LogicalSize size) override;
  void set_position(std::string_view label, shell::PhysicalPosition position) override;
  void maximize(std::string_view label) override;
  void set_fullscreen(std::string_view label, bool fullscreen) override;

  std::vector<std::string> window_labels() override;
  shell::PhysicalPosition inner_position(std::string_view label) override;
  shell::PhysicalSize outer_size(std::string_view label) override;
  bool flag(std::string_view label, shell::WindowFlag flag) override;
  void set_flag(std::string_view label, shell::WindowFlag flag, bool value) override;
  std::string title(std::string_view label) override;
  void set_title(std::string_view label, std::string_view title) override;
  shell::Theme theme(std::string_view label) override;
  void set_theme(std::string_view label, std::optional<shell::Theme> theme) override;
  std::optional<shell::Monitor> primary_monitor(std::string_view label) override;
  shell::PhysicalPosition cursor_position(std::string_view label) override;
  void act(std::string_view label, shell::WindowAction action) override;
  void start_resize_dragging(std::string_view label, shell::ResizeDirection direction) override;
  void set_size_limits(std::string_view label, const shell::SizeLimits& limits) override;
  shell::SizeLimits size_limits(std::string_view label) override;
  void edit(std::string_view label, shell::EditCommand command) override;

 private:
  GtkHost::Impl& impl_;
};

// The desktop's clipboard (GDK's CLIPBOARD selection); writes are carried out on the main thread.
class GtkImageClipboard final : public shell::Clipboard {
 public:
  explicit GtkImageClipboard(GtkHost::Impl& impl) : impl_(impl) {}
  std::optional<std::string> write_image(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgba) override;

 private:
  GtkHost::Impl& impl_;
};

struct GtkHost::Impl {
  explicit Impl(const shell::WebAssetTable& table)
      : assets(table),
        controls(*this),
        clipboard(*this),
        menus([this](std::string_view label) { return window_widget(label); },
              [this] {
                std::vector<std::string> out;
                for (const auto& [label, w] : windows) {
                  if (!w->destroyed) out.push_back(label);
                }
                return out;
              }),
        dialogs([this](std::string_view label) { return window_widget(label); }) {
    if (settings != nullptr) {
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&Impl::on_system_theme), this);
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&Impl::on_system_theme),
                       this);
    }
  }

  // The host takes back all it gave GLib, GTK and WebKit before it frees what that points at (see
  // gtk_host.h): the queue's sources, the theme handlers, the probe, the dialogs, the windows with their
  // handlers, then the web context with its scheme handlers.
  ~Impl() {
    // What the tasks hold goes now, while the windows are still there.
    finish_queue();
    if (settings != nullptr) g_signal_handlers_disconnect_by_data(settings, this);
    probe.reset();
    dialogs.close_all();
    for (auto& [label, w] : windows) release_window(*w);
    // No view of the host uses the context any more: it goes with its scheme handlers, unless someone
    // else keeps it, and then they reach nothing of this host.
    scheme_target->impl = nullptr;
    if (context != nullptr) g_object_unref(context);
    g_main_loop_unref(loop);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const shell::WebAssetTable& assets;
  std::string csp;
  std::vector<std::string> page_scripts;
  std::unique_ptr<PageProbe> probe;
  const std::thread::id main_thread = std::this_thread::get_id();
  shell::App* app = nullptr;
  WebKitWebContext* context = nullptr;
  // What the context's scheme handlers reach: this host while it lives, null once it has gone. WebKit
  // cannot take a scheme back, so each registration holds a reference of its own (the context lets go of
  // it as it goes): a context that someone else keeps past the host answers nothing of the host's.
  struct SchemeTarget {
    Impl* impl;
  };
  std::shared_ptr<SchemeTarget> scheme_target = std::make_shared<SchemeTarget>(SchemeTarget{this});
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The process-wide settings whose theme changes reach the windows (not owned).
  GtkSettings* settings = gtk_settings_get_default();
  GtkWindowControls controls;
  GtkImageClipboard clipboard;
  GtkNativeMenus menus;
  GtkTrayIcons trays;
  bool tray_default_set = false;
  GtkDialogs dialogs;
  std::shared_ptr<shell::Opener> link_opener;
  DisplayLossLog display_loss;
  // The exit signals while the loop runs (run() owns them), read by a source of the main loop.
  shell::ExitSignals* exit_signals = nullptr;

  // Main thread only.
  std::map<std::string, std::unique_ptr<HostWindow>, std::less<>> windows;

  // The labels of the live windows, for the calls that may come from any thread.
  mutable std::mutex labels_mu;
  std::set<std::string, std::less<>> labels;

  // The main-thread queue of post().
  enum class Phase { Before, Running, Finished };
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  // The sources of the queue and of stop(), a reference held on each while the host may still take them
  // back: the drain while tasks wait, the last quit asked for.
  GSource* drain_source = nullptr;
  GSource* quit_source = nullptr;
  Phase phase = Phase::Before;
  std::optional<int> stop_code;
  std::exception_ptr fatal_error;

  // A script for a page (a call's settle script, a callback's), in its place among the others.
  struct PageScript {
    std::string label;
    std::optional<std::uint64_t> generation;  // a settle script's page: it goes nowhere else
    PageScriptParts parts;                    // no parts when it could not be built
    bool built = false;
    std::size_t evaluated = 0;  // the parts evaluated so far; main thread
  };

  // The places of the page scripts handed on and not yet posted (hand_on_script), oldest first.
  std::mutex scripts_mu;
  std::deque<std::shared_ptr<PageScript>> scripts;
  // What a test is told of each page script as it is built, on the thread that built it; set before the
  // first script is handed on.
  std::function<void(std::string_view)> script_watch;
  // Set by a task that has put its continuation at the front of the queue: the drain gives the loop back
  // before it runs on, and waits below redraw priority until the continuation is done.
  bool yield_dispatch = false;  // main thread

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Nothing runs on the main loop for this host any more: its sources are taken back and the tasks still
  // queued are dropped, not run, outside the lock (what they hold may post as it goes; that is dropped too).
  void finish_queue() {
    std::deque<std::function<void()>> dropped;  // goes after the lock
    std::lock_guard lock(mu);
    phase = Phase::Finished;
    dropped.swap(tasks);
    drop_source(drain_source);
    drop_source(quit_source);
  }

  void post(std::function<void()> task) {
    std::function<void()> dropped;
    {
      std::lock_guard lock(mu);
      if (phase == Phase::Finished) {
        // The loop has ended: nothing runs any more. Dropping the task releases what it holds (a caller
        // waiting for its answer sees a broken promise).
        dropped = std::move(task);
      } else {
        tasks.push_back(std::move(task));
        if (drain_source == nullptr) {
          drain_source = attach_idle(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr, "quiremark window host tasks");
        }
      }
    }
  }

  // Runs `work` on the main thread: at once when already there, else posted.
  void on_main(std::function<void()> work) {
    if (on_main_thread()) {
      guarded(work);
    } else {
      post(std::move(work));
    }
  }

  // Runs `f` on the main thread and waits for its result (or its exception).
  template <class F>
  auto call_on_main(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (on_main_thread()) return f();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // The task holds the only reference: a task dropped unrun breaks the promise, and the wait ends.
    post([promise = std::move(promise), &f] {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    try {
      return future.get();
    } catch (const std::future_error&) {
      throw map_framework_error("the event loop is not running");
    }
  }

  // Runs one piece of main-thread work; a stop of the program ends the loop and leaves run() with it.
  void guarded(const std::function<void()>& work) {
    try {
      work();
    } catch (const shell::FatalError&) {
      if (!fatal_error) fatal_error = std::current_exception();
      g_main_loop_quit(loop);
    } catch (const std::exception& e) {
      log::error(kGtkHostLogTarget, "a main-thread task failed: {}", exception_text(e));
    }
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (int i = 0; i < kTasksPerDispatch; ++i) {
      std::function<void()> task;
      {
        std::lock_guard lock(self->mu);
        if (self->tasks.empty() || self->phase == Phase::Finished) {
          // The next post attaches a new one.
          drop_source(self->drain_source);
          return G_SOURCE_REMOVE;
        }
        task = std::move(self->tasks.front());
        self->tasks.pop_front();
      }
      self->guarded(task);
      if (std::exchange(self->yield_dispatch, false)) {
        // A source that is ready holds back every source of a lower priority: while a continuation
        // waits, the queue goes below redraw and WebKit's own sources, so that they run between the parts.
        self->set_drain_priority(G_PRIORITY_DEFAULT_IDLE);
        return G_SOURCE_CONTINUE;
      }
    }
    self->set_drain_priority(G_PRIORITY_DEFAULT);
    return G_SOURCE_CONTINUE;
  }

  void set_drain_priority(gint priority) {
    std::lock_guard lock(mu);
    if (drain_source != nullptr && g_source_get_priority(drain_source) != priority)
      g_source_set_priority(drain_source, priority);
  }

  // Attached only while run() holds both the signals and the application.
  static gboolean on_exit_signal(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->guarded([self] { self->exit_signals->deliver(*self->app); });
    return G_SOURCE_CONTINUE;
  }

  static gboolean quit_loop(gpointer data) {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }
  static void unref_loop(gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); }

  HostWindow* find(std::string_view label) {
    auto it = windows.find(label);
    if (it == windows.end() || it->second->destroyed) return nullptr;
    return it->second.get();
  }

  GtkWidget* window_widget(std::string_view label) {
    HostWindow* w = find(label);
    return w == nullptr ? nullptr : w->window;
  }

  HostWindow& window_of(std::string_view label) {
    if (HostWindow* w = find(label)) return *w;
    throw map_framework_error("window not found");
  }

  // The response-header rules of the window `label` (response_header_rules.h), on the main thread.
  void apply_response_rules(std::string_view label, std::string_view uri, shell::Headers& headers) {
    if (app == nullptr || label.empty() || find(label) == nullptr) return;
    shell::apply_response_header_rules(*app, label, uri, headers);
  }

  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, w] : windows) {
      if (w->view == view && !w->destroyed) return label;
    }
    return {};
  }

  void evaluate(std::string_view label, std::string_view script) {
    HostWindow* w = find(label);
    if (w == nullptr) return;
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // Hands on the script `build()` makes for the webview `label`, on the caller's thread: a script of a
  // large reply takes seconds to build, which the main loop must not wait through. The script takes its
  // place now, before it is built, and the main loop evaluates the scripts in the order of their places: a
  // later one that is built first waits for the earlier ones. Any thread.
  template <class Build>
  void hand_on_script(std::string label, std::optional<std::uint64_t> generation, Build&& build) {
    auto place = std::make_shared<PageScript>(PageScript{std::move(label), generation, {}, false, 0});
    {
      std::lock_guard lock(scripts_mu);
      scripts.push_back(place);
    }
    PageScriptParts parts;
    try {
      parts = build();
    } catch (...) {
      script_built(place, {});  // the ones after it need not wait for it
      throw;
    }
    if (script_watch) script_watch(parts.text);
    script_built(place, std::move(parts));
  }

  // Marks `place` built and posts the built scripts at the front of the places, in order. Posting under
  // scripts_mu keeps that order between the threads that build.
  void script_built(const std::shared_ptr<PageScript>& place, PageScriptParts parts) {
    std::lock_guard lock(scripts_mu);
    place->parts = std::move(parts);
    place->built = true;
    while (!scripts.empty() && scripts.front()->built) {
      post([this, ready = std::move(scripts.front())] { evaluate_part(ready); });
      scripts.pop_front();
    }
  }

  // Evaluates the next part of `s` in its page, if the page is still the one it was made for. While parts
  // are left, the rest runs first thing at the next dispatch of the queue, which waits for the window's
  // redraw and WebKit's own work: the loop comes back between the parts, and nothing queued after the
  // script runs before it is done. Main thread.
  void evaluate_part(const std::shared_ptr<PageScript>& s) {
    if (s->evaluated >= s->parts.ends.size()) return;
    HostWindow* target = find(s->label);
    if (target == nullptr || (s->generation && target->page_generation != *s->generation)) return;
    const std::size_t begin = s->evaluated == 0 ? 0 : s->parts.ends[s->evaluated - 1];
    const std::size_t end = s->parts.ends[s->evaluated++];
    evaluate(s->label, std::string_view(s->parts.text).substr(begin, end - begin));
    if (s->evaluated == s->parts.ends.size()) return;
    std::lock_guard lock(mu);
    if (phase == Phase::Finished) return;
    tasks.push_front([this, s] { evaluate_part(s); });
    yield_dispatch = true;
  }

  void window_event(HostWindow& w, const shell::WindowEvent& event) {
    if (app == nullptr) return;
    guarded([&] { app->window_event(w.label, event); });
  }

  void ensure_context(shell::App& app_ref);
  void apply_background(HostWindow& w, std::uint32_t rgba);
  // At the host's end: the window's handlers go, then the window (its view, its menu bar and the dialogs
  // that go with it), so that nothing of its destruction reaches the host or the application.
  void release_window(HostWindow& w);
  // What a window going holds of the host beyond its widgets and their handlers: the content manager's
  // handler (the content manager is not the window's and may live on: whoever still holds the view holds
  // it) and the background's style provider.
  static void release_page(HostWindow& w);

  // GTK and WebKit callbacks.
  // The host a scheme registration's data names; null once it has gone, the request then answered 503.
  static Impl* scheme_host(gpointer data, WebKitURISchemeRequest* request) {
    Impl* self = (*static_cast<std::shared_ptr<SchemeTarget>*>(data))->impl;
    if (self == nullptr) finish_scheme_request(request, shell::SchemeResponse{503, {}, {}});
    return self;
  }
  static void drop_scheme_target(gpointer data) { delete static_cast<std::shared_ptr<SchemeTarget>*>(data); }
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);
  static void on_custom_scheme(WebKitURISchemeRequest* request, gpointer data);
  static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
  static gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer data);
  static void on_scale(GObject* object, GParamSpec* pspec, gpointer data);
  static gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_system_theme(GObject* object, GParamSpec* pspec, gpointer data);

  shell::Theme system_theme() const;
  void apply_size_limits(HostWindow& w);
};

// ---- custom schemes -------------------------------------------------------------------------------

namespace {

// Answers one scheme request handed to App exactly once, on the main thread. A responder that is
// dropped unanswered fails the request, so that the page does not wait for ever.
class SchemeReply {
 public:
  SchemeReply(GtkHost::Impl& impl, WebKitURISchemeRequest* request)
      : impl_(impl), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~SchemeReply() {
    WebKitURISchemeRequest* request = request_;
    const bool answered = answered_.load();
    impl_.on_main([request, answered] {
      if (!answered) fail_scheme_request(request, "the request was not answered");
      g_object_unref(request);
    });
  }
  SchemeReply(const SchemeReply&) = delete;
  SchemeReply& operator=(const SchemeReply&) = delete;

  // Answers with the response, after the response-header rules of the window `label` (as it is when the
  // answer reaches the main thread) have seen it.
  void answer(shell::SchemeResponse response, std::string label = {}, std::string uri = {}) {
    if (answered_.exchange(true)) return;
    auto* request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request_));
    impl_.on_main([&impl = impl_, request, response = std::move(response), label = std::move(label),
                   uri = std::move(uri)]() mutable {
      impl.apply_response_rules(label, uri, response.headers);
      finish_scheme_request(request, response);
      g_object_unref(request);
    });
  }

 private:
  GtkHost::Impl& impl_;
  WebKitURISchemeRequest* request_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void GtkHost::Impl::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  Impl* self = scheme_host(data, request);
  if (self == nullptr) return;
  const char* path = webkit_uri_scheme_request_get_path(request);
  try {
    shell::SchemeResponse response =
        shell::serve_web_asset(self->assets, path != nullptr && *path ? path : "/", self->csp);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    self->apply_response_rules(self->label_of(webkit_uri_scheme_request_get_web_view(request)),
                               uri != nullptr ? uri : "", response.headers);
    finish_scheme_request(request, response);
  } catch (const std::exception& e) {
    const std::string what = exception_text(e);
    log::error(kGtkHostLogTarget, "the page {} could not be served: {}", path != nullptr ? path : "", what);
    fail_scheme_request(request, what);
  }
}

void GtkHost::Impl::on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  Impl* self = scheme_host(data, request);
  if (self == nullptr) return;
  shell::SchemeRequest r;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) r.method = method;
  r.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<shell::Headers*>(out)->emplace_back(name, value);
        },
        &r.headers);
  }
  r.body = read_all(webkit_uri_scheme_request_get_http_body(request));
  shell::SchemeContext ctx{self->label_of(webkit_uri_scheme_request_get_web_view(request))};
  auto reply = std::make_shared<SchemeReply>(*self, request);
  if (self->app == nullptr) {
    reply->answer(shell::SchemeResponse{503, {}, {}});
    return;
  }
  self->guarded([&] {
    std::string uri = r.uri;
    self->app->handle_scheme_request(ctx, std::move(r),
                                     [reply, label = ctx.webview, uri = std::move(uri)](shell::SchemeResponse response) {
                                       reply->answer(std::move(response), label, uri);
                                     });
  });
}

void GtkHost::Impl::ensure_context(shell::App& app_ref) {
  if (context != nullptr) return;
  std::filesystem::path data_dir, cache_dir;
  try {
    data_dir = app_ref.paths().app_local_data_dir() / "webview";
    cache_dir = app_ref.paths().app_cache_dir() / "webview";
  } catch (const std::exception& e) {
    throw map_framework_error(e.what());
  }
  // WebKit makes the folders below these with the system's default mode (0777 less the umask): made here
  // first, they are the program's own, 0700, and nobody else reaches what WebKit keeps inside. A folder
  // that cannot be made is WebKit's to report.
  (void)make_private_directories(data_dir);
  (void)make_private_directories(cache_dir);
  // WebKit's folders as it can take them (webview_folders.h); where that cannot be, the page's storage
  // lasts for this run only, and nothing goes into the working folder.
  std::optional<WebviewFolders> folders;
  try {
    std::vector<std::filesystem::path> link_roots;
    for (const shell::BaseDirectory root : {shell::BaseDirectory::Runtime, shell::BaseDirectory::Temp}) {
      try {
        link_roots.push_back(app_ref.paths().base_directory(root));
      } catch (const shell::PathError&) {
        // No such folder: the next one.
      }
    }
    // The temporary folder is $TMPDIR when set, which may itself not be UTF-8: /tmp is there all the same.
    const std::filesystem::path tmp = "/tmp";
    if (std::ranges::find(link_roots, tmp) == link_roots.end()) link_roots.push_back(tmp);
    folders = webview_folders(data_dir, cache_dir, link_roots);
  } catch (const std::exception& e) {
    log::error(kGtkHostLogTarget,
               "the page's storage cannot be kept in {} and {} ({}): it is kept in memory for this run only",
               utf8_lossy(data_dir.native()), utf8_lossy(cache_dir.native()), utf8_lossy(exception_text(e)));
  }
  WebKitWebsiteDataManager* data =
      folders ? webkit_website_data_manager_new("base-data-directory", folders->data.c_str(), "base-cache-directory",
                                                folders->cache.c_str(), nullptr)
              : webkit_website_data_manager_new_ephemeral();
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string app_scheme = shell::uri_scheme_of(app_ref.config().app_origin);
  std::vector<std::string> schemes;
  if (!app_scheme.empty()) {
    webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), &Impl::on_app_scheme,
                                           new std::shared_ptr<SchemeTarget>(scheme_target), &Impl::drop_scheme_target);
    schemes.push_back(app_scheme);
  }
  for (const char* scheme : kAppSchemes) {
    webkit_web_context_register_uri_scheme(context, scheme, &Impl::on_custom_scheme,
                                           new std::shared_ptr<SchemeTarget>(scheme_target), &Impl::drop_scheme_target);
    schemes.emplace_back(scheme);
  }
  // Secure, so that the application's pages are secure contexts; CORS-enabled, so that they may fetch
  // from each other's schemes as they do from the platform's own.
  for (const auto& scheme : schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

// ---- IPC ------------------------------------------------------------------------------------------

void GtkHost::Impl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  Impl* self = w->impl;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    log::warn(kGtkHostLogTarget, "IPC message ignored: the message is not a text");
    return;
  }
  char* chars = jsc_value_to_string(value);
  const std::string text = chars != nullptr ? chars : "";
  g_free(chars);

  std::string problem;
  std::optional<PageCall> call = parse_page_call(text, problem);
  if (!call) {
    log::warn(kGtkHostLogTarget, "IPC message ignored: {}", problem);
    return;
  }
  // The reply settles the call in the page that made it: its script is built where the reply is made, and
  // evaluated on the main thread. A responder answers once, so what it holds moves on with the answer, and
  // the reply goes as soon as its script is built.
  shell::Responder responder([self, label = w->label, generation = w->page_generation, id = call->id,
                              cmd = call->cmd](shell::Reply reply) mutable {
    self->hand_on_script(std::move(label), generation, [&] {
      const shell::Reply answer = std::move(reply);
      return settle_script_parts(id, cmd, answer, kScriptPartSymbols);
    });
  });
  if (!problem.empty()) {
    responder.respond(shell::RejectText{fmt::format("invalid IPC message: {}", problem)});
    return;
  }
  if (self->app == nullptr) {
    responder.respond(shell::RejectText{"the application is not running"});
    return;
  }
  shell::InvokeRequest request;
  request.cmd = std::move(call->cmd);
  request.body = std::move(call->body);
  request.headers = std::move(call->headers);
  request.window = w->label;
  request.webview = w->label;
  // The origin is the page's as the webview knows it, never what the message says.
  request.origin = origin_of(webkit_web_view_get_uri(w->view));
  request.responder = std::move(responder);
  self->guarded([&] { self->app->invoke(std::move(request)); });
}

// ---- window events --------------------------------------------------------------------------------

void GtkHost::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) ++w->page_generation;
  if (event == WEBKIT_LOAD_FINISHED && w->impl->probe && w->impl->app != nullptr) {
    w->impl->probe->watch(*w->impl->app, view);
  }
}

gboolean GtkHost::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  Impl* self = w->impl;
  // The window stays while the exit is coordinated; it goes with the process.
  if (self->app != nullptr) self->guarded([&] { self->app->close_requested(w->label); });
  return TRUE;
}

void GtkHost::Impl::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  Impl* self = w->impl;
  w->destroyed = true;
  release_page(*w);  // while the view is still there
  bool last = false;
  {
    std::lock_guard lock(self->labels_mu);
    self->labels.erase(w->label);
    last = self->labels.empty();
  }
  self->window_event(*w, shell::WindowEvent{shell::WindowEvent::Kind::Destroyed});
  // The last window gone: nobody is left to talk to.
  if (last && self->app != nullptr) self->guarded([&] { self->app->request_exit(0); });
}

gboolean GtkHost::Impl::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  const bool moved = !w->configured || event->x != w->x || event->y != w->y;
  const bool resized = !w->configured || event->width != w->width || event->height != w->height;
  w->configured = true;
  w->x = event->x;
  w->y = event->y;
  w->width = event->width;
  w->height = event->height;
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
  if (resized) {
    w->impl->window_event(*w, shell::WindowEvent{shell::WindowEvent::Kind::Resized,
                                                 shell::PhysicalSize{static_cast<std::uint32_t>(std::max(0, event->width * scale)),
                                                                     static_cast<std::uint32_t>(std::max(0, event->height * scale))}});
  }
  if (moved) {
    w->impl->window_event(*w, shell::WindowEvent{shell::WindowEvent::Kind::Moved, {},
                                                 shell::PhysicalPosition{event->x * scale, event->y * scale}});
  }
  return FALSE;
}

gboolean GtkHost::Impl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<HostWindow*>(data)->state = event->new_window_state;
  return FALSE;
}

gboolean GtkHost::Impl::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  shell::WindowEvent e{shell::WindowEvent::Kind::FocusChanged};
  e.focused = event->in != 0;
  w->impl->window_event(*w, e);
  return FALSE;
}

void GtkHost::Impl::on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  shell::WindowEvent e{shell::WindowEvent::Kind::ScaleFactorChanged,
                       shell::PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                                           static_cast<std::uint32_t>(std::max(0, height * scale))}};
  e.scale_factor = scale;
  w->impl->window_event(*w, e);
}

gboolean GtkHost::Impl::on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS) w->press = HostWindow::Press{event->button, event->x_root, event->y_root, event->time};
  return FALSE;  // the page gets the press as always
}

// A link the user follows in the page that belongs to the desktop: a primary-button click without Alt
// or Meta on a link that opens a new window (target "_blank") or is clicked with Ctrl or Shift held, to
// an http, https, mailto or tel URL. The webview does not follow it; the desktop's handler opens it.
// A click whose default action the page prevented never reaches here.
gboolean GtkHost::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return FALSE;
  if (webkit_navigation_action_get_mouse_button(action) != 1) return FALSE;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  if ((modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0) return FALSE;
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) == 0) return FALSE;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr || !shell::is_external_link_scheme(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (w->impl->link_opener) {
    if (auto failure = w->impl->link_opener->open(uri))
      log::warn(kGtkHostLogTarget, "the link {} could not be opened: {}", uri, *failure);
  }
  return TRUE;
}

shell::Theme GtkHost::Impl::system_theme() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return shell::Theme::Light;
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  bool dark = prefer_dark != FALSE;
  if (theme_name != nullptr) {
    gchar* lower = g_ascii_strdown(theme_name, -1);
    dark = dark || std::string_view(lower).find("dark") != std::string_view::npos;
    g_free(lower);
    g_free(theme_name);
  }
  return dark ? shell::Theme::Dark : shell::Theme::Light;
}

void GtkHost::Impl::on_system_theme(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const shell::Theme now = self->system_theme();
  for (auto& [label, w] : self->windows) {
    if (w->destroyed || w->theme) continue;
    shell::WindowEvent e{shell::WindowEvent::Kind::ThemeChanged};
    e.theme = now;
    self->window_event(*w, e);
  }
}

void GtkHost::Impl::release_page(HostWindow& w) {
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view), &w);
  if (w.background != nullptr) {
    g_object_unref(w.background);
    w.background = nullptr;
  }
}

void GtkHost::Impl::release_window(HostWindow& w) {
  if (w.destroyed) return;  // on_destroy let go of all
  g_signal_handlers_disconnect_by_data(w.window, &w);
  g_signal_handlers_disconnect_by_data(w.view, &w);
  w.destroyed = true;
  release_page(w);
  gtk_widget_destroy(w.window);
}

namespace {

// The largest side, in logical pixels, a window is given or limited to: GDK multiplies the sizes it is
// handed by the window's scale factor, so that a side near the integer limits would wrap on the way to
// the window manager.
constexpr long kLargestSide = 1L << 20;

// A side of a size as GDK takes it: logical pixels, rounded, between 1 and kLargestSide.
int logical_side(double pixels) {
  if (std::isnan(pixels)) return 1;
  return static_cast<int>(std::clamp(pixels, 1.0, static_cast<double>(kLargestSide)) + 0.5);
}

}  // namespace

void GtkHost::Impl::apply_size_limits(HostWindow& w) {
  // The limits are logical pixels, as GDK's hints are. A side without a maximum sets none: GDK has no
  // value that means "unlimited" and survives its multiplication by the scale factor.
  GdkGeometry hints{};
  hints.min_width = logical_side(w.limits.min_width.value_or(1));
  hints.min_height = logical_side(w.limits.min_height.value_or(1));
  unsigned flags = GDK_HINT_MIN_SIZE;
  if (w.limits.max_width || w.limits.max_height) {
    hints.max_width = w.limits.max_width ? logical_side(*w.limits.max_width) : static_cast<int>(kLargestSide);
    hints.max_height = w.limits.max_height ? logical_side(*w.limits.max_height) : static_cast<int>(kLargestSide);
    flags |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, static_cast<GdkWindowHints>(flags));
}

void GtkHost::Impl::apply_background(HostWindow& w, std::uint32_t rgba) {
  const GdkRGBA colour = rgba_of(rgba);
  webkit_web_view_set_background_color(w.view, &colour);
  GtkStyleContext* style = gtk_widget_get_style_context(w.window);
  if (w.background != nullptr) {
    gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(w.background));
    g_object_unref(w.background);
  }
  w.background = gtk_css_provider_new();
  const std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", (rgba >> 24) & 0xFF,
                                      (rgba >> 16) & 0xFF, (rgba >> 8) & 0xFF, (rgba & 0xFF) / 255.0);
  gtk_css_provider_load_from_data(w.background, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(w.background), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// ---- window controls ------------------------------------------------------------------------------

namespace {

int scale_of(const HostWindow& w) { return std::max(1, gtk_widget_get_scale_factor(w.window)); }

GdkWindowState state_of(const HostWindow& w) {
  if (GdkWindow* gdk = gtk_widget_get_window(w.window)) return gdk_window_get_state(gdk);
  return w.state;
}

shell::PhysicalSize physical_size(int width, int height, int scale) {
  return shell::PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                             static_cast<std::uint32_t>(std::max(0, height * scale))};
}

shell::Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area{}, whole{};
  gdk_monitor_get_workarea(monitor, &area);
  gdk_monitor_get_geometry(monitor, &whole);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  shell::Monitor m;
  m.work_area_position = shell::PhysicalPosition{area.x * scale, area.y * scale};
  m.work_area_size = physical_size(area.width, area.height, scale);
  m.scale_factor = scale;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.position = shell::PhysicalPosition{whole.x * scale, whole.y * scale};
  m.size = physical_size(whole.width, whole.height, scale);
  return m;
}

GdkWindowEdge edge_of(shell::ResizeDirection d) {
  switch (d) {
    case shell::ResizeDirection::East: return GDK_WINDOW_EDGE_EAST;
    case shell::ResizeDirection::North: return GDK_WINDOW_EDGE_NORTH;
    case shell::ResizeDirection::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case shell::ResizeDirection::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case shell::ResizeDirection::South: return GDK_WINDOW_EDGE_SOUTH;
    case shell::ResizeDirection::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case shell::ResizeDirection::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case shell::ResizeDirection::West: return GDK_WINDOW_EDGE_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// The press a drag starts from: the page's last button press, else the pointer as it is now.
HostWindow::Press drag_press(const HostWindow& w) {
  if (w.press) return *w.press;
  HostWindow::Press press{1, 0, 0, GDK_CURRENT_TIME};
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
  if (GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    press.x_root = x;
    press.y_root = y;
  }
  return press;
}

}  // namespace

shell::PhysicalPosition GtkWindowControls::outer_position(std::string_view label) {
  return impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    const int scale = scale_of(w);
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    }
    return shell::PhysicalPosition{x * scale, y * scale};
  });
}

shell::PhysicalPosition GtkWindowControls::inner_position(std::string_view label) {
  return impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    const int scale = scale_of(w);
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
      gdk_window_get_origin(gdk, &x, &y);
    } else {
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    }
    return shell::PhysicalPosition{x * scale, y * scale};
  });
}

shell::PhysicalSize GtkWindowControls::inner_size(std::string_view label) {
  return impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return physical_size(width, height, scale_of(w));
  });
}

shell::PhysicalSize GtkWindowControls::outer_size(std::string_view label) {
  return impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return physical_size(frame.width, frame.height, scale_of(w));
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return physical_size(width, height, scale_of(w));
  });
}

double GtkWindowControls::scale_factor(std::string_view label) {
  return impl_.call_on_main([&] { return static_cast<double>(scale_of(impl_.window_of(label))); });
}

bool GtkWindowControls::is_minimized(std::string_view label) {
  return impl_.call_on_main([&] { return (state_of(impl_.window_of(label)) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

bool GtkWindowControls::is_maximized(std::string_view label) {
  return impl_.call_on_main([&] { return (state_of(impl_.window_of(label)) & GDK_WINDOW_STATE_MAXIMIZED) != 0; });
}

bool GtkWindowControls::is_fullscreen(std::string_view label) {
  return impl_.call_on_main([&] { return (state_of(impl_.window_of(label)) & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

std::vector<shell::Monitor> GtkWindowControls::available_monitors(std::string_view label) {
  return impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    GdkDisplay* display = gtk_widget_get_display(w.window);
    std::vector<shell::Monitor> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(monitor));
    }
    return out;
  });
}

std::optional<shell::Monitor> GtkWindowControls::primary_monitor(std::string_view label) {
  return impl_.call_on_main([&]() -> std::optional<shell::Monitor> {
    HostWindow& w = impl_.window_of(label);
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    return monitor_of(monitor);
  });
}

shell::PhysicalPosition GtkWindowControls::cursor_position(std::string_view label) {
  return impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) throw map_framework_error("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    const int scale = scale_of(w);
    return shell::PhysicalPosition{x * scale, y * scale};
  });
}

void GtkWindowControls::set_size(std::string_view label, shell::LogicalSize size) {
  impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    if (!std::isfinite(size.width) || !std::isfinite(size.height)) throw map_framework_error("invalid window size");
    gtk_window_resize(GTK_WINDOW(w.window), logical_side(size.width), logical_side(size.height));
  });
}

void GtkWindowControls::set_position(std::string_view label, shell::PhysicalPosition position) {
  impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    const double scale = scale_of(w);
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(std::lround(position.x / scale)),
                    static_cast<int>(std::lround(position.y / scale)));
  });
}

void GtkWindowControls::maximize(std::string_view label) {
  impl_.call_on_main([&] { gtk_window_maximize(GTK_WINDOW(impl_.window_of(label).window)); });
}

void GtkWindowControls::set_fullscreen(std::string_view label, bool fullscreen) {
  impl_.call_on_main([&] {
    GtkWindow* window = GTK_WINDOW(impl_.window_of(label).window);
    if (fullscreen) {
      gtk_window_fullscreen(window);
    } else {
      gtk_window_unfullscreen(window);
    }
  });
}

std::vector<std::string> GtkWindowControls::window_labels() {
  std::lock_guard lock(impl_.labels_mu);
  return std::vector<std::string>(impl_.labels.begin(), impl_.labels.end());
}

bool GtkWindowControls::flag(std::string_view label, shell::WindowFlag flag) {
  return impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    GtkWindow* window = GTK_WINDOW(w.window);
    switch (flag) {
      case shell::WindowFlag::Focused: return gtk_window_is_active(window) != FALSE;
      case shell::WindowFlag::Visible: return gtk_widget_get_visible(w.window) != FALSE;
      case shell::WindowFlag::Decorated: return gtk_window_get_decorated(window) != FALSE;
      case shell::WindowFlag::Resizable: return gtk_window_get_resizable(window) != FALSE;
      case shell::WindowFlag::Maximizable: return w.maximizable;
      case shell::WindowFlag::Minimizable: return w.minimizable;
      case shell::WindowFlag::Closable: return gtk_window_get_deletable(window) != FALSE;
      case shell::WindowFlag::Enabled: return gtk_widget_get_sensitive(w.window) != FALSE;
      case shell::WindowFlag::AlwaysOnTop: return w.always_on_top;
    }
    return false;
  });
}

void GtkWindowControls::set_flag(std::string_view label, shell::WindowFlag flag, bool value) {
  impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    GtkWindow* window = GTK_WINDOW(w.window);
    switch (flag) {
      case shell::WindowFlag::Focused:
        if (value) gtk_window_present(window);
        return;
      case shell::WindowFlag::Visible:
        if (value) {
          gtk_widget_show(w.window);
        } else {
          gtk_widget_hide(w.window);
        }
        return;
      case shell::WindowFlag::Decorated: gtk_window_set_decorated(window, value); return;
      case shell::WindowFlag::Resizable: gtk_window_set_resizable(window, value); return;
      case shell::WindowFlag::Closable: gtk_window_set_deletable(window, value); return;
      case shell::WindowFlag::Enabled: gtk_widget_set_sensitive(w.window, value); return;
      case shell::WindowFlag::AlwaysOnTop:
        w.always_on_top = value;
        gtk_window_set_keep_above(window, value);
        return;
      case shell::WindowFlag::Maximizable:
      case shell::WindowFlag::Minimizable: {
        (flag == shell::WindowFlag::Maximizable ? w.maximizable : w.minimizable) = value;
        // The window manager is asked to offer only what the window allows.
        if (GdkWindow* gdk = gtk_widget_get_window(w.window)) {
          int functions = GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_CLOSE;
          if (w.maximizable) functions |= GDK_FUNC_MAXIMIZE;
          if (w.minimizable) functions |= GDK_FUNC_MINIMIZE;
          gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
        }
        return;
      }
    }
  });
}

std::string GtkWindowControls::title(std::string_view label) {
  return impl_.call_on_main([&] {
    const char* t = gtk_window_get_title(GTK_WINDOW(impl_.window_of(label).window));
    return std::string(t != nullptr ? t : "");
  });
}

void GtkWindowControls::set_title(std::string_view label, std::string_view title) {
  impl_.call_on_main([&] { gtk_window_set_title(GTK_WINDOW(impl_.window_of(label).window), std::string(title).c_str()); });
}

shell::Theme GtkWindowControls::theme(std::string_view label) {
  return impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    return w.theme.value_or(impl_.system_theme());
  });
}

void GtkWindowControls::set_theme(std::string_view label, std::optional<shell::Theme> theme) {
  impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    const shell::Theme before = w.theme.value_or(impl_.system_theme());
    w.theme = theme;
    const shell::Theme after = w.theme.value_or(impl_.system_theme());
    if (before != after) {
      shell::WindowEvent e{shell::WindowEvent::Kind::ThemeChanged};
      e.theme = after;
      impl_.window_event(w, e);
    }
  });
}

void GtkWindowControls::act(std::string_view label, shell::WindowAction action) {
  impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    GtkWindow* window = GTK_WINDOW(w.window);
    switch (action) {
      case shell::WindowAction::Minimize: gtk_window_iconify(window); return;
      case shell::WindowAction::Unminimize: gtk_window_deiconify(window); return;
      case shell::WindowAction::Unmaximize: gtk_window_unmaximize(window); return;
      case shell::WindowAction::Center: {
        GdkDisplay* display = gtk_widget_get_display(w.window);
        GdkMonitor* monitor = gtk_widget_get_window(w.window) != nullptr
                                  ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(w.window))
                                  : gdk_display_get_primary_monitor(display);
        if (monitor == nullptr) return;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        return;
      }
      case shell::WindowAction::Close:
        if (impl_.app != nullptr) impl_.app->close_requested(w.label);
        return;
      case shell::WindowAction::Destroy: gtk_widget_destroy(w.window); return;
      case shell::WindowAction::StartDragging: {
        const HostWindow::Press press = drag_press(w);
        gtk_window_begin_move_drag(window, static_cast<gint>(press.button), static_cast<gint>(std::lround(press.x_root)),
                                   static_cast<gint>(std::lround(press.y_root)), press.time);
        return;
      }
      case shell::WindowAction::ToggleDevtools: {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
        if (w.devtools_open) {
          webkit_web_inspector_close(inspector);
        } else {
          webkit_web_inspector_show(inspector);
        }
        w.devtools_open = !w.devtools_open;
        return;
      }
    }
  });
}

void GtkWindowControls::start_resize_dragging(std::string_view label, shell::ResizeDirection direction) {
  impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    const HostWindow::Press press = drag_press(w);
    gtk_window_begin_resize_drag(GTK_WINDOW(w.window), edge_of(direction), static_cast<gint>(press.button),
                                 static_cast<gint>(std::lround(press.x_root)), static_cast<gint>(std::lround(press.y_root)),
                                 press.time);
  });
}

void GtkWindowControls::set_size_limits(std::string_view label, const shell::SizeLimits& limits) {
  impl_.call_on_main([&] {
    HostWindow& w = impl_.window_of(label);
    w.limits = limits;
    impl_.apply_size_limits(w);
  });
}

shell::SizeLimits GtkWindowControls::size_limits(std::string_view label) {
  return impl_.call_on_main([&] { return impl_.window_of(label).limits; });
}

void GtkWindowControls::edit(std::string_view label, shell::EditCommand command) {
  const char* name = WEBKIT_EDITING_COMMAND_COPY;
  switch (command) {
    case shell::EditCommand::Copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
    case shell::EditCommand::Cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
    case shell::EditCommand::Paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
    case shell::EditCommand::SelectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case shell::EditCommand::Undo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
    case shell::EditCommand::Redo: name = WEBKIT_EDITING_COMMAND_REDO; break;
  }
  impl_.call_on_main([&] { webkit_web_view_execute_editing_command(impl_.window_of(label).view, name); });
}

// ---- the host -------------------------------------------------------------------------------------

std::unique_ptr<GtkHost> GtkHost::create(const shell::WebAssetTable& assets) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::unique_ptr<GtkHost>(new GtkHost(std::make_unique<Impl>(assets)));
}

GtkHost::GtkHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkHost::~GtkHost() = default;

void GtkHost::set_content_security_policy(std::string csp) { impl_->csp = std::move(csp); }

void GtkHost::set_page_scripts(std::vector<std::string> scripts) { impl_->page_scripts = std::move(scripts); }

void GtkHost::set_page_probe(std::unique_ptr<PageProbe> probe) { impl_->probe = std::move(probe); }

int GtkHost::run(shell::App& app) {
  impl_->app = &app;
  std::optional<int> stopped_before;
  {
    std::lock_guard lock(impl_->mu);
    stopped_before = impl_->stop_code;
    if (!stopped_before) impl_->phase = Impl::Phase::Running;
  }
  // Stopped before it ran, the loop never runs. Either way what was posted is dropped as run() returns,
  // so that a caller waiting for a task's answer does not wait for the host's end.
  if (stopped_before) {
    impl_->finish_queue();
    return *stopped_before;
  }
  // SIGTERM, SIGINT and SIGHUP are exit requests while the loop runs, read from their signalfd by a source
  // that is taken back before they go.
  shell::ExitSignals signals;
  impl_->exit_signals = &signals;
  GSource* signal_source = attach_source(g_unix_fd_source_new(signals.fd(), G_IO_IN),
                                         G_SOURCE_FUNC(&Impl::on_exit_signal), impl_.get(), nullptr,
                                         "quiremark window host exit signals");
  g_main_loop_run(impl_->loop);
  drop_source(signal_source);
  impl_->exit_signals = nullptr;
  // The program ends with its loop. A web process blocks the exit signals as this process does, and one
  // whose page is stuck in a script would run on at full speed until WebKit's own watchdog ends it: the
  // windows' web processes end now.
  for (auto& [label, w] : impl_->windows) {
    if (!w->destroyed && w->view != nullptr) webkit_web_view_terminate_web_process(w->view);
  }
  impl_->finish_queue();
  if (impl_->fatal_error) std::rethrow_exception(impl_->fatal_error);
  std::lock_guard lock(impl_->mu);
  return impl_->stop_code.value_or(0);
}

void GtkHost::post(std::function<void()> task) { impl_->post(std::move(task)); }

void GtkHost::stop(int code) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->stop_code) impl_->stop_code = code;
  // Quitting from inside the loop's own context: a quit asked for before the loop runs is still seen.
  // One quit waiting is enough; the host's end takes it back if the loop never ran it.
  if (impl_->quit_source != nullptr && !g_source_is_destroyed(impl_->quit_source)) return;
  drop_source(impl_->quit_source);
  impl_->quit_source = attach_idle(G_PRIORITY_HIGH, &Impl::quit_loop, g_main_loop_ref(impl_->loop), &Impl::unref_loop,
                                   "quiremark window host stop");
}

void GtkHost::create_window(shell::App& app, const shell::WindowSpec& window_spec) {
  Impl& impl = *impl_;
  impl.app = &app;
  if (impl.find(window_spec.label) != nullptr) {
    throw map_framework_error(fmt::format("a window with the label `{}` already exists", window_spec.label));
  }
  impl.ensure_context(app);

  auto w = std::make_unique<HostWindow>();
  w->impl = &impl;
  w->label = window_spec.label;

  // Scripts of every top-frame page, at its start: the bridge's channel in the bridge's own world, and in
  // the page's world the bridge, the page scripts, the window's own. The message handler is the bridge
  // world's alone: the page's world, in any frame, has none, so that a framed page of another origin
  // cannot post calls that the host would take as the top page's (page_bridge.h).
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string world(kBridgeWorld);
  auto add_script = [content](const std::string& source, const char* world_name) {
    constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* script =
        world_name != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), frames, time, world_name, nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(page_channel_script(app.config().app_origin), world.c_str());
  add_script(page_bridge_script(window_spec.label, window_spec.label), nullptr);
  for (const auto& s : impl.page_scripts) add_script(s, nullptr);
  for (const auto& s : window_spec.init_scripts) add_script(s, nullptr);
  const std::string handler(kIpcHandler);
  webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(), world.c_str());
  g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(&Impl::on_message),
                   w.get());

  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  // The developer tools open only when the page asks for them.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w->view), TRUE);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_press), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, window_spec.title.c_str());
  gtk_window_set_default_size(window, logical_side(window_spec.width), logical_side(window_spec.height));
  w->limits.min_width = window_spec.min_width;
  w->limits.min_height = window_spec.min_height;
  if (window_spec.min_width || window_spec.min_height) impl.apply_size_limits(*w);
  gtk_window_set_decorated(window, window_spec.decorations ? TRUE : FALSE);
  // The page under the menu bar, if the window gets one (gtk_menus.h).
  GtkWidget* page_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(page_box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), page_box);
  gtk_widget_show(GTK_WIDGET(w->view));
  gtk_widget_show(page_box);
  if (window_spec.background_rgba) impl.apply_background(*w, *window_spec.background_rgba);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());
  g_signal_connect(w->window, "configure-event", G_CALLBACK(&Impl::on_configure), w.get());
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(&Impl::on_state), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&Impl::on_focus), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&Impl::on_focus), w.get());
  g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(&Impl::on_scale), w.get());

  // The page: a path of the application's origin, or a URL as configured.
  std::string url = window_spec.url;
  if (shell::uri_scheme_of(url).empty()) {
    while (!url.empty() && url.front() == '/') url.erase(url.begin());
    url = app.config().app_origin + "/" + url;
  }
  webkit_web_view_load_uri(w->view, url.c_str());
  if (window_spec.visible) gtk_widget_show(w->window);

  {
    std::lock_guard lock(impl.labels_mu);
    impl.labels.insert(window_spec.label);
  }
  impl.windows[window_spec.label] = std::move(w);
  impl.menus.window_added(window_spec.label);
}

bool GtkHost::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->labels_mu);
  return impl_->labels.find(label) != impl_->labels.end();
}

void GtkHost::window_op(std::string_view label, shell::WindowOp op) {
  HostWindow& w = impl_->window_of(label);
  GtkWindow* window = GTK_WINDOW(w.window);
  switch (op) {
    case shell::WindowOp::Show:
      gtk_widget_show(w.window);
      break;
    case shell::WindowOp::Unminimize:
      gtk_window_deiconify(window);
      break;
    case shell::WindowOp::Focus:
      gtk_window_present(window);
      break;
  }
}

std::optional<shell::Theme> GtkHost::system_theme(std::string_view label) {
  impl_->window_of(label);
  if (gtk_settings_get_default() == nullptr) return std::nullopt;
  return impl_->system_theme();
}

void GtkHost::set_background(std::string_view label, std::uint32_t rgba) {
  impl_->apply_background(impl_->window_of(label), rgba);
}

shell::WindowControls& GtkHost::window_controls() { return impl_->controls; }

shell::Clipboard& GtkHost::clipboard() { return impl_->clipboard; }

shell::NativeMenus& GtkHost::native_menus() { return impl_->menus; }

shell::TrayIcons& GtkHost::tray_icons() {
  // Icons without pixels of their own show the application's window icon.
  if (!impl_->tray_default_set && impl_->app != nullptr) {
    impl_->tray_default_set = true;
    if (const auto& icon = impl_->app->config().window_icon; icon && !icon->rgba.empty()) {
      impl_->trays.set_default_icon(std::make_shared<shell::ImageResource>(
          std::vector<std::uint8_t>(icon->rgba.begin(), icon->rgba.end()), icon->width, icon->height));
    }
  }
  return impl_->trays;
}

shell::Dialogs& GtkHost::dialogs() { return impl_->dialogs; }

std::optional<std::string> GtkImageClipboard::write_image(std::uint32_t width, std::uint32_t height,
                                                          std::span<const std::uint8_t> rgba) {
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  if (width == 0 || height == 0 || width > G_MAXINT / 4 || height > G_MAXINT || rgba.size() != stride * height)
    return "the image has no pixels or does not match its size";
  // The pixbuf keeps its own copy, so the caller's buffer may go once this returns.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                static_cast<int>(height), static_cast<int>(stride));
  g_bytes_unref(bytes);
  if (pixbuf == nullptr) return "the image could not be prepared for the clipboard";
  try {
    impl_.call_on_main([&] {
      gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    });
  } catch (const CommandError& e) {
    g_object_unref(pixbuf);
    return e.message;
  }
  g_object_unref(pixbuf);
  return std::nullopt;
}

void GtkHost::set_link_opener(std::shared_ptr<shell::Opener> opener) { impl_->link_opener = std::move(opener); }

void GtkHost::deliver_event(const shell::EventMessage&) {
  // The page hears events through its listeners, which the shell calls back through run_page_callback;
  // a webview has no other event channel.
}

void GtkHost::run_page_callback(std::string_view webview, std::uint64_t callback_id, const shell::OkJson& argument) {
  if (!has_window(webview)) throw map_framework_error("webview not found");
  impl_->hand_on_script(std::string(webview), std::nullopt, [&] {
    std::string script = page_callback_script(callback_id, argument);
    const std::size_t size = script.size();
    return PageScriptParts{std::move(script), {size}};
  });
}

void GtkHost::set_script_watch(std::function<void(std::string_view script)> watch) {
  impl_->script_watch = std::move(watch);
}

}  // namespace qm::gtk_host

extern "C" qm::shell::WindowHost* qm_create_window_host(const qm::shell::WebAssetTable* assets) {
  std::unique_ptr<qm::gtk_host::GtkHost> host = qm::gtk_host::GtkHost::create(*assets);
  if (!host) return nullptr;
  host->set_page_probe(qm::gtk_host::PageProbe::from_environment());
  return host.release();
}
