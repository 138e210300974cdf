// The window host's menus and clipboard on a real display: an Xvfb server of the test's own, GTK in this
// process. A context menu shown through the menu commands is mapped on the screen, and its entry, activated
// as a click would, sends the item's id down its channel; an image written through the clipboard command
// is read back by `xclip` as a PNG of the same size and pixels; a window's menu bar is a GtkMenuBar above
// the page, rebuilt when its menu changes, whose Select All and Copy entries copy the page's text. A host
// takes its handlers off the process-wide GTK settings when it goes: a later theme change reaches only the
// hosts still alive. And it takes back all else it gave GLib, GTK and WebKit: no main-loop source, window,
// dialog, menu, handler or web context of a host is left once it has gone, nor anything of its page probe
// still on its way; a message box that goes with its window answers none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_ui_test_app.h"
#include "support/plugin_test_support.h"
#include "support/shell_test_support.h"
#include "support/storage_test_app.h"
#include "support/user_locale.h"
#include "support/xvfb_server.h"

#ifdef QM_HAVE_GTK_HOST
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/desktop_app.h"
#include "app/dispatch_table.h"
#include "core/files.h"
#include "covers/image_decoder.h"
#include "gtk_host/gtk_host.h"
#include "gtk_host/gtk_menus.h"
#include "gtk_host/page_bridge.h"
#include "gtk_host/page_probe.h"
#include "shell/dialogs.h"
#include "shell/plugins/image_argument.h"
#include "shell/web_assets.h"
#endif

namespace qm::gtk_host {
namespace {

#ifdef QM_HAVE_GTK_HOST
using shell::testing::TempDir;

// A limit for a broken run, so that the test fails instead of hanging; not a speed goal.
constexpr auto kDesktopUiSafetyLimit = std::chrono::seconds(30);

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Runs the main loop until `done` holds (or the safety limit).
template <class F>
bool iterate_until(F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kDesktopUiSafetyLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The window "main" with a title the test finds it by and a page of its own.
shell::WindowSpec main_window(std::string title, std::string url) {
  shell::WindowSpec window;
  window.label = "main";
  window.title = std::move(title);
  window.url = std::move(url);
  return window;
}

// `end`, when given, is made from the builder: it tells when the application has ended. `more`, when given,
// adds to the builder what a test needs beyond the desktop's menus, clipboard and dialogs.
std::shared_ptr<shell::App> make_app(shell::Host& host, const std::filesystem::path& root,
                                     std::optional<shell::testing::AppEndWait>* end = nullptr,
                                     const std::function<void(shell::AppBuilder&)>& more = {}) {
  shell::install_image_decoder(app::covers_image_decoder());
  shell::AppBuilder builder;
  builder.env(shell::testing::xdg_env(root)).threads(2, 2);
  shell::testing::add_desktop_ui_plugins(builder);
  if (more) more(builder);
  if (end != nullptr) end->emplace(builder);
  return builder.build(shell::ShellConfig{"com.quiremark.app", shell::testing::kTestOrigin, {}, {}, {}}, host);
}
#endif  // QM_HAVE_GTK_HOST

// Each test: GTK in this process on an Xvfb display of its own, or skipped where none can be had.
class GtkDesktopUi : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QM_HAVE_GTK_HOST
    GTEST_SKIP() << "the window host is not in this build";
#else
    if (!executable("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    server_.emplace();
    ASSERT_TRUE(server_->display().has_value()) << "Xvfb did not start";
    ASSERT_TRUE(testing_support::start_gtk_on(*server_->display()));
#endif
  }

#ifdef QM_HAVE_GTK_HOST
  std::optional<testing_support::XvfbServer> server_;
#endif
};

#ifdef QM_HAVE_GTK_HOST
// The scripted host with the GTK menus in place of the virtual ones, over the plain GTK window "main"
// (400x300, shown); the application and the window go with it.
struct GtkMenusOverAWindow {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  TempDir dir;
  shell::testing::DesktopUiTestHost host;
  GtkNativeMenus menus{[this](std::string_view label) { return label == "main" ? window : nullptr; }};
  std::shared_ptr<shell::App> app;

  GtkMenusOverAWindow() {
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_widget_show_all(window);
    host.menus_override = &menus;
    app = make_app(host, dir.path());
  }
  ~GtkMenusOverAWindow() {
    app.reset();
    gtk_widget_destroy(window);
  }
  GtkMenusOverAWindow(const GtkMenusOverAWindow&) = delete;
  GtkMenusOverAWindow& operator=(const GtkMenusOverAWindow&) = delete;
};
#endif

TEST_F(GtkDesktopUi, APopupMenuIsShownAndItsItemReachesItsChannel) {
#ifdef QM_HAVE_GTK_HOST
  GtkMenusOverAWindow over;
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(over.window); }));
  shell::testing::DesktopUiTestHost& host = over.host;
  GtkNativeMenus& menus = over.menus;
  shell::App* app = over.app.get();
  using shell::testing::invoke;
  using shell::testing::ok_json;
  const auto item = ok_json(invoke(*app, "plugin:menu|new",
                                   {{"kind", "MenuItem"}, {"options", {{"id", "open-book"}, {"text", "Open book"}}},
                                    {"handler", "__CHANNEL__:77"}}));
  const auto menu = ok_json(invoke(*app, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item[0], "MenuItem"}}}}},
                                                           {"handler", "__CHANNEL__:78"}}));
  EXPECT_TRUE(ok_json(invoke(*app, "plugin:menu|popup",
                             {{"rid", menu[0]}, {"kind", "Menu"}, {"window", "main"},
                              {"at", {{"Physical", {{"x", 20}, {"y", 30}}}}}}))
                  .is_null());
  GtkWidget* shown = menus.shown_menu();
  ASSERT_NE(shown, nullptr);
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(shown); })) << "the menu never showed";

  GList* children = gtk_container_get_children(GTK_CONTAINER(shown));
  ASSERT_EQ(g_list_length(children), 1u);
  GtkWidget* entry = GTK_WIDGET(children->data);
  g_list_free(children);
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(shown), entry, TRUE);
  iterate_until([&] { return !gtk_widget_get_mapped(shown); });

  const auto callbacks = host.scripted.page_callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].webview, "main");
  EXPECT_EQ(callbacks[0].callback_id, 77u);
  EXPECT_EQ(nlohmann::json::parse(callbacks[0].argument), (nlohmann::json{{"index", 0}, {"message", "open-book"}}));
#endif
}

#ifdef QM_HAVE_GTK_HOST
// The text of a menu entry as the host built it (the label inside it).
std::string entry_text(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (!GTK_IS_CONTAINER(widget)) return {};
  std::string out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && out.empty(); c = c->next) out = entry_text(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* c = children; c != nullptr; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

GtkWidget* toplevel_titled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t != nullptr && title == t) found = GTK_WIDGET(w->data);
  }
  g_list_free(all);
  return found;
}

// Makes the window "main" titled `title` over the page `url` and turns the loop until the page has loaded:
// the window's webview, or null (with a failure added) when the window or its page never came.
WebKitWebView* show_main_window(GtkHost& host, shell::App& app, const std::string& title, const std::string& url) {
  host.create_window(app, main_window(title, url));
  GtkWidget* window = toplevel_titled(title);
  if (window == nullptr) {
    ADD_FAILURE() << "no window titled " << title;
    return nullptr;
  }
  auto* view = WEBKIT_WEB_VIEW(children_of(gtk_bin_get_child(GTK_BIN(window))).back());
  if (!iterate_until([&] {
        return gtk_widget_get_mapped(window) && !webkit_web_view_is_loading(view) &&
               webkit_web_view_get_estimated_load_progress(view) >= 1.0;
      })) {
    ADD_FAILURE() << "the page never loaded";
    return nullptr;
  }
  return view;
}
#endif

TEST_F(GtkDesktopUi, TheWindowMenuBarFollowsItsMenuAndItsEditEntriesActOnThePage) {
#ifdef QM_HAVE_GTK_HOST
  auto host = GtkHost::create(shell::web_asset_table());
  ASSERT_NE(host, nullptr);
  TempDir dir;
  auto app = make_app(*host, dir.path());
  WebKitWebView* view = show_main_window(*host, *app, "menu bar test", "data:text/html,<p>shelved%20words</p>");
  ASSERT_NE(view, nullptr);
  GtkWidget* page_box = gtk_widget_get_parent(GTK_WIDGET(view));
  ASSERT_TRUE(GTK_IS_BOX(page_box));

  using shell::testing::invoke;
  using shell::testing::ok_json;
  const auto select_all = ok_json(invoke(*app, "plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "SelectAll"}}}}));
  const auto copy = ok_json(invoke(*app, "plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Copy"}}}}));
  const auto menu = ok_json(invoke(*app, "plugin:menu|new",
                                   {{"kind", "Menu"}, {"options", {{"items", {{select_all[0], "Predefined"}, {copy[0], "Predefined"}}}}}}));
  ASSERT_TRUE(ok_json(invoke(*app, "plugin:menu|set_as_window_menu", {{"rid", menu[0]}, {"window", "main"}})).is_null());

  const auto bar_entries = [&] {
    const auto children = children_of(page_box);
    if (children.size() != 2 || !GTK_IS_MENU_BAR(children.front())) return std::vector<std::string>{};
    std::vector<std::string> out;
    for (GtkWidget* entry : children_of(children.front())) out.push_back(entry_text(entry));
    return out;
  };
  EXPECT_EQ(bar_entries(), (std::vector<std::string>{"Select All", "Copy"})) << "the bar sits above the page";
  ASSERT_TRUE(ok_json(invoke(*app, "plugin:menu|set_text", {{"rid", copy[0]}, {"kind", "Predefined"}, {"text", "Copy text"}})).is_null());
  EXPECT_EQ(bar_entries(), (std::vector<std::string>{"Select All", "Copy text"})) << "the bar is rebuilt when its menu changes";

  // Select All, then Copy, chosen in the bar: the page's text reaches the clipboard.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "before", -1);
  for (GtkWidget* entry : children_of(children_of(page_box).front())) {
    gtk_widget_activate(entry);
    iterate_until([] { return !g_main_context_pending(nullptr); });
  }
  std::string copied;
  ASSERT_TRUE(iterate_until([&] {
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    copied = text != nullptr ? text : "";
    g_free(text);
    return copied != "before";
  })) << "nothing was copied";
  while (!copied.empty() && (copied.back() == '\n' || copied.back() == ' ')) copied.pop_back();
  EXPECT_EQ(copied, "shelved words");

  ASSERT_TRUE(ok_json(invoke(*app, "plugin:menu|set_as_window_menu", {{"rid", ok_json(invoke(*app, "plugin:menu|new", {{"kind", "Menu"}}))[0]}, {"window", "main"}})).is_array());
  EXPECT_EQ(bar_entries(), std::vector<std::string>{}) << "an empty menu replaces the bar";
  EXPECT_EQ(children_of(page_box).size(), 2u) << "one bar, not two";
  app.reset();
#endif
}

TEST_F(GtkDesktopUi, WriteImagePutsAPngOnTheClipboard) {
#ifdef QM_HAVE_GTK_HOST
  if (!executable("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed (Debian package xclip)";

  auto host = GtkHost::create(shell::web_asset_table());
  ASSERT_NE(host, nullptr);
  TempDir dir;
  auto app = make_app(*host, dir.path());
  // 3×2 pixels, opaque, each different.
  nlohmann::json pixels = nlohmann::json::array();
  for (int i = 0; i < 6; ++i) {
    for (int v : {40 * i, 255 - 40 * i, 7 * i, 255}) pixels.push_back(v);
  }
  const auto image = shell::testing::ok_json(
      shell::testing::invoke(*app, "plugin:image|new", {{"rgba", pixels}, {"width", 3}, {"height", 2}}));

  // The write runs on a task that hands the clipboard call to this (the main) thread: the loop must turn.
  shell::testing::ReplyCatcher reply;
  shell::InvokeRequest request = shell::testing::call("plugin:clipboard-manager|write_image", {{"image", image}});
  request.responder = reply.responder();
  app->invoke(std::move(request));
  ASSERT_TRUE(iterate_until([&] { return reply.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(shell::testing::shown(reply.get()), "ok null");

  // xclip asks this process, the selection's owner, which answers while the loop turns.
  const auto out = dir.path() / "clipboard.png";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::execl("/usr/bin/xclip", "xclip", "-selection", "clipboard", "-t", "image/png", "-o", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  ASSERT_TRUE(iterate_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << "xclip did not end";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string png = read_file(out);
  const auto decoded = covers::decode_png(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(decoded.has_value()) << "xclip did not read a PNG (" << png.size() << " bytes)";
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  std::vector<std::uint8_t> expected;
  for (const auto& v : pixels) expected.push_back(v.get<std::uint8_t>());
  EXPECT_EQ(decoded->pixels, expected);
  app.reset();
#endif
}

#ifdef QM_HAVE_GTK_HOST
// The handlers connected to `detailed_signal` (such as "notify::gtk-theme-name") of `object`, counted by
// finding an unblocked one and blocking it until none is left, then unblocking them again.
std::size_t handler_count(gpointer object, const char* detailed_signal) {
  guint id = 0;
  GQuark detail = 0;
  if (!g_signal_parse_name(detailed_signal, G_OBJECT_TYPE(object), &id, &detail, FALSE)) return 0;
  const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DETAIL | G_SIGNAL_MATCH_UNBLOCKED);
  std::vector<gulong> found;
  while (const gulong handler = g_signal_handler_find(object, match, id, detail, nullptr, nullptr, nullptr)) {
    g_signal_handler_block(object, handler);
    found.push_back(handler);
  }
  for (const gulong handler : found) g_signal_handler_unblock(object, handler);
  return found.size();
}
#endif

TEST_F(GtkDesktopUi, ThemeChangesReachOnlyTheHostsStillAlive) {
#ifdef QM_HAVE_GTK_HOST
  GtkSettings* settings = gtk_settings_get_default();
  ASSERT_NE(settings, nullptr);

  const char* const theme_signals[] = {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"};
  std::vector<std::size_t> before;
  for (const char* signal : theme_signals) before.push_back(handler_count(settings, signal));
  {
    auto gone = GtkHost::create(shell::web_asset_table());
    ASSERT_NE(gone, nullptr);
    for (std::size_t i = 0; i < std::size(theme_signals); ++i) {
      EXPECT_EQ(handler_count(settings, theme_signals[i]), before[i] + 1) << theme_signals[i];
    }
  }
  for (std::size_t i = 0; i < std::size(theme_signals); ++i) {
    EXPECT_EQ(handler_count(settings, theme_signals[i]), before[i]) << theme_signals[i] << " still reaches the destroyed host";
  }
  // Heard by nobody: the host above is gone.
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, "gtk-theme-name", "Adwaita", nullptr);

  auto host = GtkHost::create(shell::web_asset_table());
  ASSERT_NE(host, nullptr);
  TempDir dir;
  auto app = make_app(*host, dir.path());
  const shell::WindowSpec window_spec = main_window("theme test", "data:text/html,<p>theme</p>");
  host->create_window(*app, window_spec);
  std::vector<std::string> heard;
  app->listen_window("main", [&](shell::App&, std::string_view, const shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::ThemeChanged) heard.push_back(e.theme == shell::Theme::Dark ? "dark" : "light");
  });

  // Each change of either setting reaches the live host's window once, with the theme both make up.
  const struct {
    const char* what;
    std::function<void()> set;
    const char* theme;
  } changes[] = {
      {"prefer dark off", [&] { g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr); }, "light"},
      {"a dark theme name", [&] { g_object_set(settings, "gtk-theme-name", "Adwaita-dark", nullptr); }, "dark"},
      {"a light theme name", [&] { g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr); }, "light"},
      {"prefer dark on", [&] { g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr); }, "dark"},
  };
  for (const auto& change : changes) {
    heard.clear();
    change.set();
    EXPECT_EQ(heard, std::vector<std::string>{change.theme}) << change.what;
  }
  app.reset();
#endif
}

#ifdef QM_HAVE_GTK_HOST
// The critical warnings of GLib, GObject, GTK and GDK (a source removed that is not there, a handler of
// an object that is gone) while it lives, caught in place of their printing.
class GlibCriticals {
 public:
  GlibCriticals() {
    for (const char* domain : kDomains) {
      ids_.push_back(g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                       &GlibCriticals::on_log, this));
    }
  }
  ~GlibCriticals() {
    for (std::size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }
  GlibCriticals(const GlibCriticals&) = delete;
  GlibCriticals& operator=(const GlibCriticals&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  static constexpr const char* kDomains[] = {"GLib", "GLib-GObject", "Gtk", "Gdk"};
  static void on_log(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer data) {
    auto* self = static_cast<GlibCriticals*>(data);
    std::lock_guard lock(self->mu_);
    self->messages_.push_back(std::string(domain) + ": " + message);
  }
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<guint> ids_;
};

// The id the default main context gives its next source (its ids only grow).
guint next_source_id() {
  const guint id = g_idle_add([](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
  g_source_remove(id);
  return id + 1;
}

// The sources the default main context made from id `from` on that it still holds, oldest first.
std::vector<GSource*> sources_since(guint from) {
  std::vector<GSource*> out;
  for (guint id = from, end = next_source_id() - 1; id < end; ++id) {
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) out.push_back(source);
  }
  return out;
}

// The same, described by id, name and priority.
std::vector<std::string> sources_left_since(guint from) {
  std::vector<std::string> out;
  for (GSource* source : sources_since(from)) {
    const char* name = g_source_get_name(source);
    out.push_back("source " + std::to_string(g_source_get_id(source)) + " (" + (name != nullptr ? name : "unnamed") +
                  ", priority " + std::to_string(g_source_get_priority(source)) + ")");
  }
  return out;
}

// A toplevel window by type and title.
std::string toplevel_entry(GtkWindow* window) {
  const char* title = gtk_window_get_title(window);
  return std::string(G_OBJECT_TYPE_NAME(window)) + " \"" + (title != nullptr ? title : "") + "\"";
}

// GTK's own tooltip window, which it makes for a display once a pointer moves over a window and keeps.
bool gtk_tooltip_window(gpointer window) { return std::string_view(G_OBJECT_TYPE_NAME(window)) == "GtkTooltipWindow"; }

// The first timeout source the default main context made from id `from` on (a page probe's timer), or null.
GSource* timeout_since(guint from) {
  const auto sources = sources_since(from);
  const auto it = std::find_if(sources.begin(), sources.end(),
                               [](GSource* source) { return source->source_funcs == &g_timeout_funcs; });
  return it != sources.end() ? *it : nullptr;
}

// The toplevel windows of the process but GTK's tooltip window; only the visible ones when `visible`.
std::vector<std::string> toplevels(bool visible = false) {
  std::vector<std::string> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    if (gtk_tooltip_window(w->data) || (visible && !gtk_widget_get_visible(GTK_WIDGET(w->data)))) continue;
    out.push_back(toplevel_entry(GTK_WINDOW(w->data)));
  }
  g_list_free(all);
  std::sort(out.begin(), out.end());
  return out;
}

// Counts the destruction of the widgets it is connected to ("destroy", with an int as data).
void count_destroy(GtkWidget*, gpointer data) { ++*static_cast<int*>(data); }

// Lets go of the application and turns the loop until it has ended (a posted task may hold a handle).
void let_go(std::shared_ptr<shell::App>& app, const shell::testing::AppEndWait& end) {
  app.reset();
  ASSERT_TRUE(iterate_until([&] { return end.ended(); })) << "the application did not end";
}

// A window host and an application on it, with a folder of their own. The application ends before the
// host goes, however the test left.
struct HostedApp {
  TempDir dir;
  std::unique_ptr<GtkHost> host = GtkHost::create(shell::web_asset_table());
  std::optional<shell::testing::AppEndWait> end;
  std::shared_ptr<shell::App> app;

  // `more` as make_app takes it.
  explicit HostedApp(const std::function<void(shell::AppBuilder&)>& more = {})
      : app(host != nullptr ? make_app(*host, dir.path(), &end, more) : nullptr) {}
  HostedApp(const HostedApp&) = delete;
  HostedApp& operator=(const HostedApp&) = delete;
  ~HostedApp() { let_app_go(); }
  void let_app_go() {
    if (app != nullptr) let_go(app, *end);
  }
  // The window "main" over the page `url` (show_main_window), or null with a failure added.
  WebKitWebView* show(const std::string& title, const std::string& url) {
    if (host == nullptr) {
      ADD_FAILURE() << "no window host";
      return nullptr;
    }
    return show_main_window(*host, *app, title, url);
  }
};

// Starts `probe` watching `view`: the probe's timer, or null.
GSource* watch_with_timer(PageProbe& probe, shell::App& app, WebKitWebView* view) {
  const guint first = next_source_id();
  probe.watch(app, view);
  return timeout_since(first);
}
#endif

// A host going takes its main-loop sources with it, however it was left: none is dispatched later on
// memory the host freed.
TEST_F(GtkDesktopUi, AHostTakesBackTheSourcesItQueuedOnTheMainContext) {
#ifdef QM_HAVE_GTK_HOST
  const struct {
    const char* what;
    std::function<void(GtkHost&, shell::App&)> use;
  } uses[] = {
      {"a post, never run", [](GtkHost& host, shell::App&) { host.post([] {}); }},
      {"a post and a stop before the loop runs",
       [](GtkHost& host, shell::App& app) {
         host.post([] {});
         host.stop(3);
         EXPECT_EQ(host.run(app), 3);
       }},
      {"a loop stopped with tasks still queued",
       [](GtkHost& host, shell::App& app) {
         // More tasks than one turn of the loop runs: the stop's quit comes first.
         host.post([&host] { host.stop(4); });
         for (int i = 0; i < 1000; ++i) host.post([] {});
         EXPECT_EQ(host.run(app), 4);
       }},
      {"a stop before the loop runs, then a post",
       [](GtkHost& host, shell::App& app) {
         host.stop(5);
         EXPECT_EQ(host.run(app), 5);
         host.post([] {});
       }},
  };
  for (const auto& use : uses) {
    SCOPED_TRACE(use.what);
    GlibCriticals criticals;
    const guint first = next_source_id();
    {
      HostedApp h;
      ASSERT_NE(h.host, nullptr);
      use.use(*h.host, *h.app);
      // Without turning the loop: what the host queued stays queued.
      h.app.reset();
      h.end->wait(nullptr);
    }
    EXPECT_EQ(sources_left_since(first), std::vector<std::string>{}) << "sources of the host outlive it";
    // What the context does next with whatever the host left on it.
    for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(criticals.messages(), std::vector<std::string>{});
  }
#endif
}

// A host going destroys the windows it made and what hangs on them (its dialogs, its context menu), with
// their handlers taken off first, and lets go of its web context: no window, handler or scheme handler
// of the host is left for GTK to call.
TEST_F(GtkDesktopUi, AHostTakesBackItsWindowsAndWhatItRegisteredOnThem) {
#ifdef QM_HAVE_GTK_HOST
  using Token = std::shared_ptr<int>;
  const struct {
    const char* what;
    std::function<void(GtkHost&, Token)> open;
  } opens[] = {
      {"the window alone", [](GtkHost&, Token) {}},
      {"a message dialog over it",
       [](GtkHost& host, Token token) {
         shell::MessageDialogRequest request;
         request.window = "main";
         request.title = "message dialog";
         request.message = "Shelve the book?";
         request.buttons = {"Shelve", "Keep"};
         host.dialogs().show_message_dialog(request, [token](shell::MessageDialogAnswer) { ++*token; });
       }},
      {"a file dialog over it",
       [](GtkHost& host, Token token) {
         shell::FileDialogRequest request;
         request.window = "main";
         request.title = "file dialog";
         host.dialogs().show_file_dialog(request, [token](shell::FileDialogAnswer) { ++*token; });
       }},
      {"a context menu in it",
       [](GtkHost& host, Token token) {
         shell::MenuNode entry;
         entry.rid = 1;
         entry.text = "Open book";
         host.native_menus().popup("main", {entry}, shell::PhysicalPosition{10, 10}, [token](std::uint64_t) { ++*token; });
       }},
  };
  const std::string message_signal = "script-message-received::" + std::string(kIpcHandler);
  for (const auto& open : opens) {
    SCOPED_TRACE(open.what);
    GlibCriticals criticals;
    const std::vector<std::string> before = toplevels();
    auto token = std::make_shared<int>(0);  // what the host was handed for the row; counts its calls
    gpointer context = nullptr;
    WebKitUserContentManager* content = nullptr;
    int destroyed = 0;  // of the window and its view
    {
      HostedApp h;
      WebKitWebView* view = h.show("end test", "data:text/html,<p>the end</p>");
      ASSERT_NE(view, nullptr);
      content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)));
      EXPECT_EQ(handler_count(content, message_signal.c_str()), 1u);
      context = webkit_web_view_get_context(view);
      g_object_add_weak_pointer(G_OBJECT(context), &context);
      g_signal_connect(view, "destroy", G_CALLBACK(&count_destroy), &destroyed);
      g_signal_connect(gtk_widget_get_toplevel(GTK_WIDGET(view)), "destroy", G_CALLBACK(&count_destroy), &destroyed);
      const std::size_t shown = toplevels(true).size();
      open.open(*h.host, token);
      if (open.what != std::string("the window alone")) {
        EXPECT_TRUE(iterate_until([&] { return toplevels(true).size() > shown; })) << "it never showed";
      }
      h.let_app_go();
    }
    EXPECT_EQ(toplevels(), before) << "windows the host made outlive it";
    EXPECT_EQ(destroyed, 2) << "the host's window and its view outlive it";
    EXPECT_EQ(handler_count(content, message_signal.c_str()), 0u) << "the host's page message handler outlives it";
    EXPECT_EQ(context, nullptr) << "the host's web context, and its scheme handlers, outlive it";
    EXPECT_EQ(token.use_count(), 1) << "what the host was handed for it outlives the host";
    EXPECT_EQ(*token, 0) << "the host's end answered what it closed";

    // What GTK does next with whatever the host left.
    for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
    GList* left = gtk_window_list_toplevels();
    for (GList* w = left; w != nullptr; w = w->next) {
      if (!gtk_tooltip_window(w->data) &&
          std::find(before.begin(), before.end(), toplevel_entry(GTK_WINDOW(w->data))) == before.end()) {
        gtk_widget_destroy(GTK_WIDGET(w->data));
      }
    }
    g_list_free(left);
    for (int i = 0; i < 5; ++i) g_main_context_iteration(nullptr, FALSE);
    g_object_unref(content);
    if (context != nullptr) g_object_remove_weak_pointer(G_OBJECT(context), &context);
    EXPECT_EQ(criticals.messages(), std::vector<std::string>{});
  }
#endif
}

// What the process writes to its standard error while this lives, into `file` in place of the stream.
// GTK's warnings are among it: GTK logs them through GLib's structured log, which no log handler of a
// domain sees.
class StandardErrorCaught {
 public:
  explicit StandardErrorCaught(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StandardErrorCaught() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StandardErrorCaught(const StandardErrorCaught&) = delete;
  StandardErrorCaught& operator=(const StandardErrorCaught&) = delete;

  std::string text() const {
    std::fflush(stderr);
    return read_file(file_);
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// A context menu asked for at a place of the window opens there, and one asked for without a place (the
// usual call of a page's context menu, which comes long after the click that led to it) opens where the
// pointer is now; GTK warns of neither. Over a window that is not on the screen no menu can show, and the
// call is rejected rather than answered as shown.
TEST_F(GtkDesktopUi, AMenuPoppedUpAtAPlaceOrWithoutOneShowsThereWithoutAWarning) {
#ifdef QM_HAVE_GTK_HOST
  GtkMenusOverAWindow over;
  GtkWidget* window = over.window;
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(window); }));
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
  // The pointer over the window, away from where the positioned menu goes.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  ASSERT_NE(pointer, nullptr);
  gdk_device_warp(pointer, gdk_window_get_screen(gdk_window), origin_x + 150, origin_y + 100);
  gdk_display_sync(gdk_display_get_default());
  GtkNativeMenus& menus = over.menus;
  shell::App* app = over.app.get();
  using shell::testing::invoke;
  using shell::testing::ok_json;
  const auto item = ok_json(invoke(*app, "plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "Open Book"}}}}));
  const auto menu = ok_json(invoke(*app, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{item[0], "MenuItem"}}}}}}));
  const auto popup = [&](nlohmann::json at) {
    return shell::testing::shown(
        invoke(*app, "plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}, {"window", "main"}, {"at", std::move(at)}}));
  };

  const struct {
    const char* what;
    nlohmann::json at;
    int x, y;  // where the menu's corner is expected, in the window
  } cases[] = {
      {"at a place", {{"Physical", {{"x", 20}, {"y", 30}}}}, 20, 30},
      {"without a place", nullptr, 150, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StandardErrorCaught caught(over.dir.path() / "stderr.txt");
    EXPECT_EQ(popup(c.at), "ok null");
    GtkWidget* shown = menus.shown_menu();
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(shown); })) << "the menu never showed";
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(shown)), &x, &y);
    EXPECT_EQ(x - origin_x, c.x);
    EXPECT_EQ(y - origin_y, c.y);
    EXPECT_EQ(caught.text(), "");
    gtk_menu_popdown(GTK_MENU(shown));
    iterate_until([&] { return !gtk_widget_get_mapped(shown); });
  }

  gtk_widget_hide(window);
  iterate_until([&] { return !gtk_widget_get_mapped(window); });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", its window hidden");
    EXPECT_TRUE(popup(c.at).starts_with("error ")) << popup(c.at);
  }
#endif
}

// A message dialog given a title is named by it for a screen reader; one without keeps the name GTK
// gives its kind.
TEST_F(GtkDesktopUi, AMessageDialogIsNamedByItsTitle) {
#ifdef QM_HAVE_GTK_HOST
  const struct {
    std::optional<std::string> title;
    shell::MessageLevel level;
    const char* name;
  } cases[] = {
      {"Export done", shell::MessageLevel::Info, "Export done"},
      {"Shelf full", shell::MessageLevel::Warning, "Shelf full"},
      {std::nullopt, shell::MessageLevel::Info, "Information"},
      {std::nullopt, shell::MessageLevel::Error, "Error"},
  };
  HostedApp h;
  ASSERT_NE(h.host, nullptr);
  h.host->create_window(*h.app, main_window("dialog name test", "data:text/html,<p>named</p>"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::MessageDialogRequest request;
    request.window = "main";
    request.title = c.title;
    request.level = c.level;
    request.message = "Every book was written.";
    request.buttons = {"Ok"};
    h.host->dialogs().show_message_dialog(request, [](shell::MessageDialogAnswer) {});
    GtkWidget* dialog = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next) {
      if (GTK_IS_MESSAGE_DIALOG(w->data)) dialog = GTK_WIDGET(w->data);
    }
    g_list_free(all);
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(dialog)), c.name);
    gtk_dialog_response(GTK_DIALOG(dialog), 0);
    iterate_until([] { return !g_main_context_pending(nullptr); });
  }
  h.let_app_go();
#endif
}

// A page probe whose pattern matched ends its own timer; going, it does not remove that timer again.
TEST_F(GtkDesktopUi, APageProbeWhoseTimerEndedGoesQuietly) {
#ifdef QM_HAVE_GTK_HOST
  HostedApp h;
  WebKitWebView* view = h.show("probe test", "data:text/html,<p>probed page</p>");
  ASSERT_NE(view, nullptr);

  GlibCriticals criticals;
  auto probe = std::make_unique<PageProbe>(h.dir.path() / "probe", std::regex("probed page"));
  GSource* timer = watch_with_timer(*probe, *h.app, view);
  ASSERT_NE(timer, nullptr) << "the probe has no timer";
  const guint timer_id = g_source_get_id(timer);
  // The tick after the match ends the timer.
  ASSERT_TRUE(iterate_until([&] { return g_main_context_find_source_by_id(nullptr, timer_id) == nullptr; }))
      << "the probe's timer never ended";
  EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "probe" / "page.txt"));
  probe.reset();
  EXPECT_EQ(criticals.messages(), std::vector<std::string>{});
  h.let_app_go();
#endif
}

// A page probe that ends while its read of the page is on its way writes nothing more, and asks nothing
// more of the application, when that read arrives.
TEST_F(GtkDesktopUi, APageProbeEndedWithAReadOnItsWayWritesNoMore) {
#ifdef QM_HAVE_GTK_HOST
  HostedApp h;
  WebKitWebView* view = h.show("probe read test", "data:text/html,<p>probed page</p>");
  ASSERT_NE(view, nullptr);
  // A read or snapshot on its way holds the view: the references beyond these are the probe's work.
  const auto references = [view] { return g_atomic_int_get(&G_OBJECT(view)->ref_count); };
  const int settled = references();

  const auto probe_dir = h.dir.path() / "probe";
  auto probe = std::make_unique<PageProbe>(probe_dir, std::regex("probed page"));
  GSource* timer = watch_with_timer(*probe, *h.app, view);
  ASSERT_NE(timer, nullptr) << "the probe has no timer";
  g_source_ref(timer);
  // The timer's next expiry moves once it has fired: the probe has just asked the page for its text.
  const gint64 armed = g_source_get_ready_time(timer);
  ASSERT_TRUE(iterate_until([&] { return g_source_get_ready_time(timer) != armed; })) << "the timer never fired";
  g_source_unref(timer);
  probe.reset();
  ASSERT_GT(references(), settled) << "no read on its way";

  ASSERT_TRUE(iterate_until([&] { return references() <= settled; })) << "the read never arrived";
  EXPECT_FALSE(std::filesystem::exists(probe_dir / "page.txt")) << "the probe wrote after its end";
  h.let_app_go();
#endif
}

// A message box goes with its window (it is destroyed with its parent): its caller hears that it was
// closed without a button, once.
TEST_F(GtkDesktopUi, AMessageBoxThatGoesWithItsWindowAnswersNone) {
#ifdef QM_HAVE_GTK_HOST
  HostedApp h;
  ASSERT_NE(h.host, nullptr);
  h.host->create_window(*h.app, main_window("message box test", "data:text/html,<p>box</p>"));
  shell::MessageDialogRequest request;
  request.window = "main";
  request.title = "message box";
  request.message = "Shelve the book?";
  request.buttons = {"Shelve"};
  std::vector<shell::MessageDialogAnswer> answers;
  h.host->dialogs().show_message_dialog(request, [&](shell::MessageDialogAnswer answer) { answers.push_back(answer); });
  ASSERT_TRUE(iterate_until([&] { return toplevels(true).size() == 2; })) << "the box never showed";

  h.host->window_controls().act("main", shell::WindowAction::Destroy);
  iterate_until([] { return !g_main_context_pending(nullptr); });
  EXPECT_EQ(toplevels(), std::vector<std::string>{});
  EXPECT_EQ(answers, std::vector<shell::MessageDialogAnswer>{std::nullopt});
  h.let_app_go();
#endif
}

// A host stopped before its loop runs lets go of what was posted to it as run() returns: a caller waiting
// on the main thread's answer hears that the loop is not running, and does not wait for the host's end.
TEST_F(GtkDesktopUi, AStopBeforeTheLoopRunsLetsTheCallersWaitingOnItGo) {
#ifdef QM_HAVE_GTK_HOST
  HostedApp h;
  ASSERT_NE(h.host, nullptr);
  h.host->stop(2);
  const guint first = next_source_id();
  std::promise<std::string> heard;
  std::thread caller([&] {
    try {
      h.host->window_controls().title("main");
      heard.set_value("an answer");
    } catch (const CommandError& e) {
      heard.set_value(e.message);
    }
  });
  // The caller's task is queued once the host's queue has a source on the context.
  const auto queued = [&] {
    const auto sources = sources_since(first);
    return std::any_of(sources.begin(), sources.end(),
                       [](GSource* source) { return g_source_get_priority(source) == G_PRIORITY_DEFAULT; });
  };
  const auto deadline = std::chrono::steady_clock::now() + kDesktopUiSafetyLimit;
  while (!queued() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(queued()) << "the caller's task never reached the host";

  EXPECT_EQ(h.host->run(*h.app), 2);
  auto answer = heard.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the caller still waits";
  h.let_app_go();
  h.host.reset();  // at the latest, the host's end should let the caller go
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the caller waits past the host's end";
    caller.detach();  // blocked for good: it touches nothing of the test's any more
    return;
  }
  caller.join();
  EXPECT_EQ(answer.get(), "the event loop is not running");
#endif
}

// A web context that someone keeps past its host's end answers the host's schemes with 503: nothing of
// the host is reached.
TEST_F(GtkDesktopUi, AWebContextKeptPastItsHostReachesNothingOfIt) {
#ifdef QM_HAVE_GTK_HOST
  WebKitWebContext* context = nullptr;
  {
    HostedApp h;
    WebKitWebView* view = h.show("kept context test", "data:text/html,<p>kept</p>");
    ASSERT_NE(view, nullptr);
    context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(view)));
    h.let_app_go();
  }
  // Pages of the application's own origin and of a scheme the application answers, in a window of the
  // test's own on the context kept.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  int finished = 0;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                   }),
                   &finished);
  for (const std::string& uri : {std::string(shell::testing::kTestOrigin) + "/", std::string("qmplugin://localhost/x.js")}) {
    SCOPED_TRACE(uri);
    const int before = finished;
    webkit_web_view_load_uri(view, uri.c_str());
    ASSERT_TRUE(iterate_until([&] { return finished > before; })) << "the page never loaded";
    WebKitWebResource* page = webkit_web_view_get_main_resource(view);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(webkit_web_resource_get_uri(page), uri);
    EXPECT_EQ(webkit_uri_response_get_status_code(webkit_web_resource_get_response(page)), 503u);
  }
  gtk_widget_destroy(window);
  g_object_unref(context);
#endif
}

// The window under a user's locale, as gtk_init sets it from the environment: a page call rejected with a
// system error's text settles, in the C locale's words, where a text in the locale's charset (bytes that
// are not UTF-8) would make WebKit drop the script that settles it and leave the call waiting for good.
TEST_F(GtkDesktopUi, APageCallRejectedWithASystemErrorSettlesUnderAUserLocale) {
#ifdef QM_HAVE_GTK_HOST
  for (const char* name : testing_support::kUserLocales) {
    SCOPED_TRACE(name);
    const testing_support::UserLocale locale(name);
    ASSERT_TRUE(locale.active());
    HostedApp h([](shell::AppBuilder& b) {
      b.invoke_handler([](shell::App& app, shell::InvokeRequest& r) { return app::dispatch_ipc_command(app, r); });
    });
    shell::testing::manage_database(*h.app, h.dir.path());
    WebKitWebView* view = h.show("locale test", "index.html");
    ASSERT_NE(view, nullptr);

    const nlohmann::json request = {
        {"request",
         {{"bookId", "b1"}, {"format", "epub"}, {"source", {{"kind", "path"}, {"path", (h.dir.path() / "missing.epub").string()}}}}}};
    const std::string script = "window.__TRELLIS_INTERNALS__.invoke('library_stage_import', " + request.dump() +
                               ").then(() => { document.title = 'settled: resolved'; }, "
                               "(e) => { document.title = 'settled: ' + e.code + ' ' + e.message; });";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    const auto title = [view] {
      const char* t = webkit_web_view_get_title(view);
      return std::string(t != nullptr ? t : "");
    };
    EXPECT_TRUE(iterate_until([&] { return title().starts_with("settled: "); })) << "the call never settled";
    EXPECT_EQ(title(), "settled: fs/not-found Failed to open selected book: No such file or directory (os error 2)");
    h.let_app_go();
  }
#endif
}

#ifdef QM_HAVE_GTK_HOST
// The framed content the test puts in the application's page: each frame tries every way it has to make
// the page's calls (straight to the script message handler, and through the top page's bridge) and then
// tells the page what it tried. Once every frame has told, the page makes the same calls through its own
// bridge and shows in its title that they settled.
constexpr std::string_view kFramedCallsPage = R"JS((function (frames, ownKey, ownPath) {
  var bridge = window.__TRELLIS_INTERNALS__;
  function framed(frame) {
    var calls = [["set_kv", { key: frame.key, value: "framed" }],
                 ["write_export_file", { path: frame.path, content: "framed" }]];
    var tried = [];
    calls.forEach(function (call, i) {
      var message = JSON.stringify({ id: 1000 + i, cmd: call[0], args: call[1], headers: [] });
      try { window.webkit.messageHandlers.ipc.postMessage(message); tried.push(call[0] + " posted"); }
      catch (e) { tried.push(call[0] + " not posted"); }
      try { parent.__TRELLIS_INTERNALS__.invoke(call[0], call[1]); tried.push(call[0] + " invoked"); }
      catch (e) { tried.push(call[0] + " not invoked"); }
    });
    parent.postMessage(frame.name + ": " + tried.join(", "), "*");
  }
  function html(frame) { return "<script>(" + framed + ")(" + JSON.stringify(frame) + ");</scr" + "ipt>"; }
  var reports = [];
  window.addEventListener("message", function (e) {
    if (typeof e.data !== "string" || !frames.some(function (f) { return e.data.startsWith(f.name + ":"); })) return;
    reports.push(e.data);
    if (reports.length < frames.length) return;
    Promise.all([bridge.invoke("set_kv", { key: ownKey, value: "own" }),
                 bridge.invoke("write_export_file", { path: ownPath, content: "own" })])
      .then(function () { document.title = "settled: " + reports.sort().join(" | "); },
            function (e) { document.title = "settled: failed " + JSON.stringify(e); });
  });
  frames.forEach(function (frame) {
    var element = document.createElement("iframe");
    element.sandbox = "allow-scripts";
    if (frame.name === "srcdoc") element.srcdoc = html(frame);
    else element.src = URL.createObjectURL(new Blob([html(frame)], { type: "text/html" }));
    document.body.appendChild(element);
  });
})(@FRAMES@, @OWN_KEY@, @OWN_PATH@);)JS";

std::string page_title(WebKitWebView* view) {
  const char* t = webkit_web_view_get_title(view);
  return t != nullptr ? t : "";
}

// Evaluates `script` in the page and turns the loop until the page's title starts with "settled: ": the
// title, or empty with a failure added.
std::string settled_title(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!iterate_until([&] { return page_title(view).starts_with("settled: "); })) {
    ADD_FAILURE() << "the page's calls never settled; its title: " << page_title(view);
    return {};
  }
  return page_title(view);
}
#endif

// Only the application's page itself speaks for it. A sandboxed srcdoc frame and a sandboxed blob: frame
// in the page (their origin "null") post a "set_kv" and a "write_export_file" straight to the script
// message handler and try the top page's bridge: none of it runs (no key stored, no file written), while
// the same calls made by the page through its bridge run, on its first load and after a reload, and so
// does a call the page makes at its start.
TEST_F(GtkDesktopUi, CallsFromFramesOfTheApplicationsPageRunNothing) {
#ifdef QM_HAVE_GTK_HOST
  HostedApp h([](shell::AppBuilder& b) {
    b.invoke_handler([](shell::App& app, shell::InvokeRequest& r) { return app::dispatch_ipc_command(app, r); });
  });
  shell::testing::manage_database(*h.app, h.dir.path());
  ASSERT_NE(h.host, nullptr);
  // A call the page makes at its very start, before the bridge's channel may be listening: it waits, and
  // runs. Each load stores the time it began.
  h.host->set_page_scripts({"window.__TRELLIS_INTERNALS__.invoke('set_kv', "
                            "{ key: 'own at the start', value: String(performance.timeOrigin) });"});
  WebKitWebView* view = h.show("framed calls test", "index.html");
  ASSERT_NE(view, nullptr);

  const struct {
    std::string name;
    std::string key;
    std::filesystem::path path;
  } frames[] = {
      {"srcdoc", "framed-srcdoc", h.dir.path() / "framed-srcdoc.txt"},
      {"blob", "framed-blob", h.dir.path() / "framed-blob.txt"},
  };
  nlohmann::json frames_json = nlohmann::json::array();
  for (const auto& f : frames) frames_json.push_back({{"name", f.name}, {"key", f.key}, {"path", f.path.string()}});
  const auto framed_calls = [&](const std::string& own_key, const std::filesystem::path& own_path) {
    std::string script(kFramedCallsPage);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"@FRAMES@", frames_json.dump()},
                                   {"@OWN_KEY@", nlohmann::json(own_key).dump()},
                                   {"@OWN_PATH@", nlohmann::json(own_path.string()).dump()}}) {
      script.replace(script.find(from), from.size(), to);
    }
    return script;
  };
  const auto stored = [&](const std::string& key) {
    return shell::testing::ok_json(shell::testing::invoke(*h.app, "get_kv", {{"key", key}}));
  };

  nlohmann::json started_before;
  for (const bool reload : {false, true}) {
    const char* load = reload ? "a reload" : "the first load";
    SCOPED_TRACE(load);
    if (reload) {
      int finished = 0;
      const auto count = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
      };
      const gulong counting = g_signal_connect(view, "load-changed", G_CALLBACK(count), &finished);
      webkit_web_view_reload(view);
      ASSERT_TRUE(iterate_until([&] { return finished > 0; })) << "the page never loaded again";
      g_signal_handler_disconnect(view, counting);
    }
    const std::string own_key = std::string("own after ") + load;
    const auto own_path = h.dir.path() / (own_key + ".txt");
    const std::string title = settled_title(view, framed_calls(own_key, own_path));
    for (const auto& f : frames) {
      SCOPED_TRACE(f.name);
      EXPECT_NE(title.find(f.name + ": "), std::string::npos) << "the frame never ran: " << title;
      EXPECT_EQ(stored(f.key), nullptr) << title;
      EXPECT_FALSE(std::filesystem::exists(f.path)) << title;
    }
    EXPECT_EQ(stored(own_key), "own") << title;
    EXPECT_EQ(std::filesystem::exists(own_path) ? read_file(own_path) : "", "own") << title;
    const nlohmann::json started = stored("own at the start");
    EXPECT_TRUE(started.is_string() && started != started_before) << started;
    started_before = started;
  }
  h.let_app_go();
#endif
}

// The scripts that settle the page's calls and run its callbacks are built on the threads that answer and
// call back, never on the main loop, and the page hears the replies, the events and the callbacks in the
// order they were handed on, even when the later ones are built before an earlier one (a large reply).
TEST_F(GtkDesktopUi, ThePageScriptsAreBuiltWhereTheyAreHandedOnAndReachThePageInThatOrder) {
#ifdef QM_HAVE_GTK_HOST
  // A limit for a broken run, so that a waiting thread gives up instead of hanging; not a speed goal.
  constexpr auto kWaitLimit = std::chrono::seconds(20);
  // Long enough to go to the page in two parts (of 16 MiB of Base64, 12 MiB of bytes, each).
  constexpr std::size_t kFirstBytes = std::size_t{20} << 20;
  constexpr std::size_t kPartBytes = std::size_t{12} << 20;
  std::mutex mu;
  std::condition_variable changed;
  bool first_built = false;
  std::atomic<bool> drawing{false};  // once the first reply's script is built
  std::vector<std::string> built;  // each script of the test as "<what> <where>", in the order they were built
  std::vector<std::thread> answering;
  GtkHost* host = nullptr;
  HostedApp h([&](shell::AppBuilder& b) {
    b.invoke_handler([&](shell::App& app, shell::InvokeRequest& r) {
      if (r.cmd == "first") {
        answering.emplace_back([responder = std::move(r.responder)]() mutable {
          shell::Bytes bytes(kFirstBytes);
          for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
          responder.respond(shell::OkBytes{std::move(bytes)});
        });
        return true;
      }
      if (r.cmd != "second") return false;
      const auto callback = std::get<nlohmann::json>(r.body).at("callback").get<std::uint64_t>();
      // Once the first reply's script is built and held there, an event, a callback and the second reply.
      answering.emplace_back([&, handle = app.handle(), callback, responder = std::move(r.responder)]() mutable {
        {
          std::unique_lock lock(mu);
          changed.wait_for(lock, kWaitLimit, [&] { return first_built; });
        }
        handle->emit("shelf-changed", shell::OkJson{"1"});
        host->run_page_callback("main", callback, shell::OkJson{"2"});
        responder.respond(shell::OkJson{"3"});
      });
      return true;
    });
  });
  ASSERT_NE(h.host, nullptr);
  host = h.host.get();
  const std::thread::id main_thread = std::this_thread::get_id();
  // The scripts of the test's calls and callbacks (the page's own calls as it loads aside).
  const auto what_it_is = [](std::string_view script) -> std::string {
    const auto has = [&](std::string_view text) { return script.find(text) != std::string_view::npos; };
    if (script.size() >= kFirstBytes) return "first";
    if (has("b.runCallback(") && has("shelf-changed")) return "event";
    if (has("b.runCallback(") && has(", 2); })")) return "callback";
    if (has("b.settle(") && has(", 0, 3); })")) return "second";
    return {};
  };
  host->set_script_watch([&](std::string_view script) {
    const std::string what = what_it_is(script);
    if (what.empty()) return;
    std::unique_lock lock(mu);
    built.push_back(what + (std::this_thread::get_id() == main_thread ? " on the main thread" : " off it"));
    changed.notify_all();
    if (what != "first") return;
    // Held until the three after it are built.
    first_built = true;
    drawing = true;
    const std::size_t seen = built.size();
    changed.wait_for(lock, kWaitLimit, [&] { return built.size() >= seen + 3; });
  });
  WebKitWebView* view = h.show("page scripts test", "index.html");
  ASSERT_NE(view, nullptr);
  // A source at the window's redraw priority tells the page each time it runs while the first reply goes
  // in: the page must hear it between the reply's parts, or the window draws nothing until the reply is in.
  struct Drawing {
    WebKitWebView* view;
    const std::atomic<bool>* on;
  } drawn{view, &drawing};
  GSource* drawing_source = g_timeout_source_new(1);
  g_source_set_priority(drawing_source, GDK_PRIORITY_REDRAW);
  g_source_set_callback(
      drawing_source,
      [](gpointer data) -> gboolean {
        const auto* d = static_cast<const Drawing*>(data);
        if (*d->on)
          webkit_web_view_evaluate_javascript(d->view, "window.drawn && window.drawn();", -1, nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        return G_SOURCE_CONTINUE;
      },
      &drawn, nullptr);
  g_source_attach(drawing_source, nullptr);

  const std::string script = R"JS(
    const b = window.__TRELLIS_INTERNALS__;
    let partsDecoded = 0;
    const decode = window.atob;
    window.atob = (text) => {
      if (text.length >= (1 << 20)) ++partsDecoded;
      return decode(text);
    };
    let drawnBetweenParts = false;
    window.drawn = () => { if (partsDecoded === 1) drawnBetweenParts = true; };
    const heard = [];
    const say = (what) => {
      heard.push(what);
      if (heard.length === 4) document.title = "heard: " + heard.join(", ");
    };
    const onEvent = b.transformCallback((e) => say("event " + JSON.stringify(e.payload)));
    const onCallback = b.transformCallback((argument) => say("callback " + argument));
    b.invoke("plugin:event|listen", { event: "shelf-changed", handler: onEvent }).then(() => {
      b.invoke("first").then((bytes) => {
        const v = new Uint8Array(bytes);
        say("first " + [v.length, v[PART - 1], v[PART], v[v.length - 1]].join(" ") +
            (drawnBetweenParts ? " drawn between its parts" : " not drawn between its parts"));
      });
      b.invoke("second", { callback: onCallback }).then((value) => say("second " + value));
    }, (e) => { document.title = "heard: listen refused " + e; });
  )JS";
  const std::string with_part = std::regex_replace(script, std::regex("PART"), std::to_string(kPartBytes));
  webkit_web_view_evaluate_javascript(view, with_part.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  const auto title = [view] {
    const char* t = webkit_web_view_get_title(view);
    return std::string(t != nullptr ? t : "");
  };
  EXPECT_TRUE(iterate_until([&] { return title().starts_with("heard: "); })) << "the page heard nothing";
  for (std::thread& t : answering) t.join();
  g_source_destroy(drawing_source);
  g_source_unref(drawing_source);
  const auto byte_at = [](std::size_t i) { return std::to_string(i % 251); };
  EXPECT_EQ(title(), "heard: first " + std::to_string(kFirstBytes) + " " + byte_at(kPartBytes - 1) + " " +
                         byte_at(kPartBytes) + " " + byte_at(kFirstBytes - 1) + " drawn between its parts, event 1, callback 2, second 3");
  std::lock_guard lock(mu);
  EXPECT_EQ(built, (std::vector<std::string>{"first off it", "event off it", "callback off it", "second off it"}));
  host->set_script_watch(nullptr);
#endif
}

}  // namespace
}  // namespace qm::gtk_host
