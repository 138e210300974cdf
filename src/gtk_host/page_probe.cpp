#include "gtk_host/page_probe.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "core/files.h"
#include "core/log.h"
#include "gtk_host/gtk_log.h"
#include "shell/app.h"

namespace qm::gtk_host {

namespace {
constexpr guint kIntervalMs = 250;
constexpr const char* kReadText = "document.body ? document.body.innerText : ''";
}  // namespace

struct PageProbe::State {
  std::filesystem::path dir;
  std::optional<std::regex> until;
  shell::App* app = nullptr;      // null once the probe has ended: what is still on its way is dropped
  WebKitWebView* view = nullptr;  // a reference held while watching
  guint timer = 0;                // 0 once the timer has ended
  bool busy = false;  // a read or snapshot is under way
  bool done = false;  // the pattern matched: nothing more is written
  std::string last_text;
  bool have_text = false;
};

namespace {

void write_outputs(const std::shared_ptr<PageProbe::State>& state, cairo_surface_t* surface, const std::string& text) {
  const auto png = state->dir / "page.png";
  const auto tmp = state->dir / "page.png.tmp";
  if (surface != nullptr && cairo_surface_write_to_png(surface, tmp.c_str()) == CAIRO_STATUS_SUCCESS) {
    std::error_code ec;
    std::filesystem::rename(tmp, png, ec);
  } else {
    log::warn(kGtkHostLogTarget, "page probe: no snapshot of the page");
  }
  try {
    write_file_atomic(state->dir / "page.txt", text, AtomicWriteOptions{.sync_directory = false});
  } catch (const CommandError& e) {
    log::warn(kGtkHostLogTarget, "page probe: cannot write the page text: {}", e.display());
  }
}

struct Pending {
  std::shared_ptr<PageProbe::State> state;
  std::string text;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  auto& state = pending->state;
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (state->app == nullptr) {
    if (error != nullptr) g_error_free(error);
    if (surface != nullptr) cairo_surface_destroy(surface);
    return;
  }
  if (error != nullptr) {
    log::warn(kGtkHostLogTarget, "page probe: snapshot failed: {}", error->message);
    g_error_free(error);
  }
  write_outputs(state, surface, pending->text);
  if (surface != nullptr) cairo_surface_destroy(surface);
  state->busy = false;
  if (state->until && std::regex_search(pending->text, *state->until)) {
    state->done = true;
    state->app->exit(0);
  }
}

void on_text(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<PageProbe::State>> holder(static_cast<std::shared_ptr<PageProbe::State>*>(data));
  auto state = *holder;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) {
    g_error_free(error);
    state->busy = false;
    return;
  }
  char* chars = jsc_value_to_string(value);
  std::string text = chars != nullptr ? chars : "";
  g_free(chars);
  g_object_unref(value);
  if (state->app == nullptr) return;
  if (state->have_text && text == state->last_text) {
    state->busy = false;
    return;
  }
  state->last_text = text;
  state->have_text = true;
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, &on_snapshot, new Pending{state, std::move(text)});
}

gboolean on_tick(gpointer data) {
  auto state = *static_cast<std::shared_ptr<PageProbe::State>*>(data);
  if (state->done) {
    state->timer = 0;
    return G_SOURCE_REMOVE;
  }
  if (state->busy) return G_SOURCE_CONTINUE;
  state->busy = true;
  webkit_web_view_evaluate_javascript(state->view, kReadText, -1, nullptr, nullptr, nullptr, &on_text,
                                      new std::shared_ptr<PageProbe::State>(state));
  return G_SOURCE_CONTINUE;
}

void drop_holder(gpointer data) { delete static_cast<std::shared_ptr<PageProbe::State>*>(data); }

}  // namespace

std::unique_ptr<PageProbe> PageProbe::from_environment() {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr || *dir == '\0') return nullptr;
  std::optional<std::regex> until;
  if (const char* pattern = std::getenv(kUntilVariable); pattern != nullptr && *pattern != '\0') {
    try {
      until.emplace(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      std::fprintf(stderr, "quiremark: %s is not a regular expression: %s\n", kUntilVariable, e.what());
    }
  }
  return std::make_unique<PageProbe>(dir, std::move(until));
}

PageProbe::PageProbe(std::filesystem::path dir, std::optional<std::regex> until)
    : state_(std::make_shared<State>()) {
  state_->dir = std::move(dir);
  state_->until = std::move(until);
}

// A read or snapshot still on its way holds the state, and finds it ended.
PageProbe::~PageProbe() {
  if (state_->timer != 0) g_source_remove(state_->timer);
  if (state_->view != nullptr) g_object_unref(state_->view);
  state_->app = nullptr;
}

void PageProbe::watch(shell::App& app, WebKitWebView* view) {
  state_->app = &app;
  if (state_->view == view) return;
  if (state_->view != nullptr) g_object_unref(state_->view);
  state_->view = WEBKIT_WEB_VIEW(g_object_ref(view));
  if (state_->timer == 0) {
    (void)make_private_directories(state_->dir);  // a folder that cannot be made shows as no snapshot
    state_->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kIntervalMs, &on_tick,
                                       new std::shared_ptr<State>(state_), &drop_holder);
  }
}

}  // namespace qm::gtk_host
