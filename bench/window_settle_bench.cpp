// A 300 MiB reply settling a page's call in the window, under an Xvfb server of the benchmark's own with
// GTK in the process: the page calls a command answered from a thread of its own with 300 MiB of bytes,
// and the main loop is turned here, one iteration at a time, until the page says the call has settled.
// "longest_gap_ms" is the longest a source at the window's redraw priority went without being dispatched,
// from the answer to the settling, the evaluation's hand-over to WebKit included: a loop that comes back
// often but always to work of a higher priority draws nothing either. "longest_gap_vs_1s" is that over one
// second (under 1.0 within it: the window still redraws and takes input while a large reply settles);
// "longest_iteration_ms" is the longest one iteration of the loop took; "settle_seconds" is the time from
// the answer to the page's word that it has the bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "bench_clock.h"
#include "random_bytes.h"
#include "support/shell_test_support.h"
#include "support/xvfb_server.h"

#ifdef QM_HAVE_GTK_HOST
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk_host/gtk_host.h"
#include "shell/app.h"
#include "shell/app_builder.h"
#include "shell/web_assets.h"
#endif

namespace {

#ifdef QM_HAVE_GTK_HOST
constexpr std::size_t kReplySize = std::size_t{300} << 20;
// A limit for a broken run, so that the benchmark fails instead of hanging; not a speed goal.
constexpr auto kSafetyLimit = std::chrono::seconds(120);

// The webview of the window titled `title`, once its page has loaded; null when it never did.
WebKitWebView* loaded_view(const char* title) {
  using qm::bench::Clock;
  const auto deadline = Clock::now() + kSafetyLimit;
  while (Clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    GList* all = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* w = all; w != nullptr && view == nullptr; w = w->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
      if (t == nullptr || std::string(t) != title) continue;
      GtkWidget* box = gtk_bin_get_child(GTK_BIN(w->data));
      GList* children = gtk_container_get_children(GTK_CONTAINER(box));
      if (GList* last = g_list_last(children)) view = WEBKIT_WEB_VIEW(last->data);
      g_list_free(children);
    }
    g_list_free(all);
    if (view != nullptr && !webkit_web_view_is_loading(view) && webkit_web_view_get_estimated_load_progress(view) >= 1.0)
      return view;
  }
  return nullptr;
}

void BM_WindowSettle300MiB(benchmark::State& state) {
  qm::testing_support::XvfbServer server;
  if (!server.display() || !qm::testing_support::start_gtk_on(*server.display())) {
    state.SkipWithError("no Xvfb display for GTK");
    return;
  }
  qm::shell::testing::TempDir dir;
  auto host = qm::gtk_host::GtkHost::create(qm::shell::web_asset_table());
  std::vector<std::uint8_t> reply = qm::bench::random_bytes(kReplySize, 23);
  using qm::bench::Clock;
  std::atomic<bool> answered{false};
  std::atomic<Clock::rep> answered_at{0};
  std::thread answering;
  qm::shell::AppBuilder builder;
  builder.env(qm::shell::testing::xdg_env(dir.path())).threads(2, 2);
  builder.invoke_handler([&](qm::shell::App&, qm::shell::InvokeRequest& r) {
    if (r.cmd != "large_reply") return false;
    answering = std::thread([&, responder = std::move(r.responder)]() mutable {
      answered_at = Clock::now().time_since_epoch().count();
      answered = true;
      responder.respond(qm::shell::OkBytes{std::move(reply)});
    });
    return true;
  });
  const qm::shell::testing::AppEndWait end(builder);
  auto app = builder.build(
      qm::shell::ShellConfig{"com.quiremark.app", qm::shell::testing::kTestOrigin, {}, {}, {}}, *host);
  qm::shell::WindowSpec window;
  window.label = "main";
  window.title = "settle benchmark";
  window.url = "index.html";
  host->create_window(*app, window);
  WebKitWebView* view = loaded_view("settle benchmark");
  if (view == nullptr) {
    state.SkipWithError("the page never loaded");
    app.reset();
    return;
  }

  // Dispatched every millisecond when nothing of a higher priority is ready, as a redraw is.
  struct RedrawProbe {
    const std::atomic<bool>* answered;
    Clock::time_point last;
    double longest_gap = 0;
  } probe{&answered, Clock::now()};
  GSource* probe_source = g_timeout_source_new(1);
  g_source_set_priority(probe_source, GDK_PRIORITY_REDRAW);
  g_source_set_callback(
      probe_source,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<RedrawProbe*>(data);
        const auto now = Clock::now();
        if (*p->answered) p->longest_gap = std::max(p->longest_gap, std::chrono::duration<double>(now - p->last).count());
        p->last = now;
        return G_SOURCE_CONTINUE;
      },
      &probe, nullptr);
  g_source_attach(probe_source, nullptr);
  double longest_iteration = 0;
  double settle_seconds = 0;
  for (auto _ : state) {
    const char* script =
        "window.__TRELLIS_INTERNALS__.invoke('large_reply').then("
        "(bytes) => { document.title = 'settled ' + bytes.byteLength; }, (e) => { document.title = 'failed ' + e; });";
    webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    const auto deadline = Clock::now() + kSafetyLimit;
    auto last = Clock::now();
    for (;;) {
      const char* t = webkit_web_view_get_title(view);
      if (t != nullptr && std::string(t).find("settled") != std::string::npos) break;
      if (t != nullptr && std::string(t).starts_with("failed")) {
        state.SkipWithError(t);
        break;
      }
      if (Clock::now() > deadline) {
        state.SkipWithError("the call never settled");
        break;
      }
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const auto now = Clock::now();
      if (answered) longest_iteration = std::max(longest_iteration, std::chrono::duration<double>(now - last).count());
      last = now;
    }
    const auto since = Clock::time_point(Clock::duration(answered_at.load()));
    settle_seconds = std::chrono::duration<double>(Clock::now() - since).count();
    state.SetIterationTime(settle_seconds);
  }
  if (answering.joinable()) answering.join();
  g_source_destroy(probe_source);
  g_source_unref(probe_source);
  state.counters["longest_gap_ms"] = probe.longest_gap * 1000;
  state.counters["longest_gap_vs_1s"] = probe.longest_gap;
  state.counters["longest_iteration_ms"] = longest_iteration * 1000;
  state.counters["settle_seconds"] = settle_seconds;
  // The application ends before its host goes.
  app.reset();
  for (const auto deadline = Clock::now() + kSafetyLimit; !end.ended() && Clock::now() < deadline;)
    g_main_context_iteration(nullptr, FALSE);
}
BENCHMARK(BM_WindowSettle300MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
