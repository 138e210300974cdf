#include "shell/plugins/deep_link_plugin.h"

#include <memory>

#include "core/locked.h"
#include "json/encode.h"
#include "json/value.h"

namespace qm::shell {
namespace {

using CurrentLinks = Locked<std::optional<std::vector<std::string>>>;

}  // namespace

std::optional<std::string> deep_link_argument(const std::vector<std::string>& args) {
  if (args.size() != 1) return std::nullopt;
  const std::string& arg = args.front();
  if (uri_scheme_of(arg) != kDeepLinkScheme || arg.size() <= kDeepLinkScheme.size() + 1) return std::nullopt;
  return arg;
}

FrameworkPlugin deep_link_plugin(const std::vector<std::string>& startup_args) {
  auto current = std::make_shared<CurrentLinks>();
  // The program's own options ("--headless") are not part of what the desktop launched it with.
  std::vector<std::string> launch;
  for (const auto& a : startup_args) {
    if (!a.starts_with("-")) launch.push_back(a);
  }
  if (auto link = deep_link_argument(launch)) {
    current->with([&](auto& links) { links = std::vector<std::string>{*link}; });
  }
  FrameworkPlugin plugin{"deep-link", {}};
  plugin.initialize = [current](App& app) {
    app.listen(std::string(kDeepLinkEvent), [current](const OkJson& payload) {
      nlohmann::json urls;
      try {
        urls = json::parse_json(payload.json);
      } catch (...) {
        return;
      }
      if (!urls.is_array()) return;
      std::vector<std::string> links;
      for (const auto& u : urls) {
        if (u.is_string()) links.push_back(u.get<std::string>());
      }
      if (!links.empty()) current->with([&](auto& held) { held = std::move(links); });
    });
  };
  plugin.commands.push_back(inline_plugin_command("get_current", [current](App&, const InvokeRequest&) -> Reply {
    return OkJson{current->with([](const auto& links) { return json::encode_json_text(links); })};
  }));
  return plugin;
}

}  // namespace qm::shell
