// Which files and page parts of the web bundle are scripts for the content security policy: the
// generator hashes every script file and, for each HTML page, the contents of its inline <script>
// elements, so that the policy the shell sends with a page admits exactly the bundle's own scripts.
// Shared by the build-time generator and the tests. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"

namespace qm::shell::web_asset_scripts {

// A script file of the bundle: ".js" or ".mjs", in any letter case.
inline bool is_script_path(std::string_view path) {
  const std::string p = ascii_lower(path);
  return p.ends_with(".js") || p.ends_with(".mjs");
}

inline bool is_html_path(std::string_view path) {
  const std::string p = ascii_lower(path);
  return p.ends_with(".html") || p.ends_with(".htm");
}

// The contents of a page's inline <script> elements (those without a src attribute), in page order,
// exactly as written between the start tag and "</script".
inline std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = ascii_lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t name_end = pos + 7;
    const char after = name_end < low.size() ? low[name_end] : '\0';
    if (after != '>' && after != '/' && !std::isspace(static_cast<unsigned char>(after))) {
      pos = name_end;  // "<scripts", "<script-x": another element
      continue;
    }
    const std::size_t tag_end = low.find('>', name_end);
    if (tag_end == std::string::npos) break;
    const std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    // A src attribute: the attribute name preceded by white space and followed by "=" or white space.
    const std::string_view tag = std::string_view(low).substr(name_end, tag_end - name_end);
    bool external = false;
    for (std::size_t at = tag.find("src"); at != std::string_view::npos; at = tag.find("src", at + 3)) {
      const bool starts = at > 0 && std::isspace(static_cast<unsigned char>(tag[at - 1]));
      const char next = at + 3 < tag.size() ? tag[at + 3] : '\0';
      if (starts && (next == '=' || std::isspace(static_cast<unsigned char>(next)))) external = true;
    }
    if (!external) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

}  // namespace qm::shell::web_asset_scripts
