// PageProbe: the hook by which the end-to-end test watches what the window shows. It exists only when the
// environment variable QM_GTK_PAGE_PROBE names a directory; normal runs never create it. While it
// watches, it reads the page's visible text (document.body.innerText) four times a second and, whenever
// that text changed, writes a snapshot of the webview to "<dir>/page.png" and then the text to
// "<dir>/page.txt" (each under a temporary name first, so a reader sees whole files, the picture always
// at least as new as the text). When QM_GTK_PAGE_PROBE_UNTIL holds a regular expression (ECMAScript
// syntax) and the text contains a match, the probe writes both files and then asks the application to
// exit with code 0.
//
// Main thread only; the host owns the probe and calls watch() when a page of the watched webview has
// finished loading.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace qm::shell {
class App;
}

namespace qm::gtk_host {

class PageProbe {
 public:
  static constexpr const char* kDirVariable = "QM_GTK_PAGE_PROBE";
  static constexpr const char* kUntilVariable = "QM_GTK_PAGE_PROBE_UNTIL";

  // The probe the environment asks for, or nullptr. A pattern that does not compile is reported on
  // standard error and leaves the probe without one.
  static std::unique_ptr<PageProbe> from_environment();

  PageProbe(std::filesystem::path dir, std::optional<std::regex> until);
  ~PageProbe();
  PageProbe(const PageProbe&) = delete;
  PageProbe& operator=(const PageProbe&) = delete;

  // Starts (or keeps) watching `view`; `app` outlives the probe.
  void watch(shell::App& app, WebKitWebView* view);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::gtk_host
