// WindowResponseRules: the response-header rules of the application's windows. A rule sees the URI of a
// request the window's webview made and the headers of the response the host is about to deliver (the
// application's own pages and the custom schemes of App), and may change them; it decides itself which
// origins and paths it touches. Rules are added by the setup step before the window is built and kept
// for the life of the application (managed state); the hosts apply them to every response they deliver
// to a window, the headless host and the GTK host alike.
//
// add() and of() take one lock; rules run without it, on whichever thread delivers the response, so a
// rule must be safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"

namespace qm::shell {

class App;

using ResponseHeaderRule = std::function<void(std::string_view uri, Headers& headers)>;

class WindowResponseRules {
 public:
  void add(std::string label, ResponseHeaderRule rule);
  // The rules of the window `label`, in the order they were added.
  std::vector<ResponseHeaderRule> of(std::string_view label) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<ResponseHeaderRule>, std::less<>> rules_;
};

// Runs the rules of `label` of the application's WindowResponseRules (none when it has no such state).
void apply_response_header_rules(const App& app, std::string_view label, std::string_view uri, Headers& headers);

}  // namespace qm::shell
