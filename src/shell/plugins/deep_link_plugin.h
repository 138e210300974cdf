// The deep-link plugin, plugin "deep-link": the links of the scheme "quiremark" that reach the program.
// A launch whose one argument after the program path is such a URL carries a deep link: the first
// launch's becomes the current link, a later launch's is delivered to the running instance as the
// application-wide event "deep-link://new-url" with the payload [url] (and becomes the current link).
//   get_current   the current links as a list of texts, or null when none arrived yet.
// The state is behind its own lock; the command runs inline, the event's listener on the emitting thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"

namespace qm::shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kDeepLinkScheme = "quiremark";

// The deep link of a launch's arguments (after the program path): the one argument when it is a URL of
// the scheme "quiremark"; nothing otherwise.
std::optional<std::string> deep_link_argument(const std::vector<std::string>& args);

// The plugin with the first launch's arguments (after the program path); the program's own options
// (arguments beginning with "-") are left out before the rule is applied.
FrameworkPlugin deep_link_plugin(const std::vector<std::string>& startup_args);

}  // namespace qm::shell
