// The qmplugin scheme's answer to one request path: which file of which plugin tree the path names, and
// the response that serves it. Only three kinds of tree are served: a staged candidate as
// "__candidate/<token>/<file>" (a restore's while this run holds its token, restore_candidates.h, else
// the plugin manager's), a shipped plugin as "<id>/<file>" from the shipped plugins root, and an installed
// plugin as "<id>/<file>" from the plugins directory, tried in that order. Everything else of the plugins
// directory (".candidates" by its own name, ".updates", ".rollback", ".installing-", ".failed-", staging
// folders) and every path whose first segment is not a plugin id is never served.
//
// Links are not followed below a tree's base directory: each step is opened with O_NOFOLLOW, so a link
// anywhere in the path (or a directory, or anything but a regular file) answers the one not-found
// response. The responder keeps no state; its one lock is the short look-up of the restore candidates'
// holds. It blocks its thread for the file read and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::plugins {

struct PluginFileResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Where the trees are. Each is asked only when a pair that needs it can be formed: the plugins directory
// (nothing when it does not resolve) for candidates and installed plugins, the shipped root (the first
// use runs the one-time extraction) for shipped plugins.
struct PluginTreeRoots {
  std::function<std::optional<std::filesystem::path>()> plugins_dir;
  std::function<std::optional<std::filesystem::path>()> shipped_root;
};

// Status 404, one header "access-control-allow-origin" "*", no body, no content type.
PluginFileResponse plugin_protocol_not_found();

// The media type of a file by the extension of its name (exact and case-sensitive; a name whose only '.'
// is its first character has none): "text/javascript" for js and mjs, and so on; anything else
// "application/octet-stream".
std::string_view plugin_file_content_type(std::string_view file_name);

// The answer for the path of a request URI: leading '/' removed; a path that is then empty, or holds
// "..", '%' or '\', is refused before any disk access. A found file is status 200 with "content-type"
// then "access-control-allow-origin" "*" and the whole file as body; every miss is
// plugin_protocol_not_found().
PluginFileResponse respond_plugin_path(std::string_view uri_path, const PluginTreeRoots& roots);

}  // namespace qm::plugins
