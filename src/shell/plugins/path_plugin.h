// The host side of the page's path namespace, plugin "path":
//   resolve_directory {"directory", "path"?}   the base directory of that number (paths.h), with "path"
//                                             below it when given (a relative path that stays inside);
//   basename {"path", "ext"?}, dirname, extname, is_absolute, normalize {"path"}, join, resolve {"paths"}:
//   lexical path operations with "/" as the separator, as the page's path functions expect them (join
//   and normalize resolve "." and ".." without touching the file system; resolve starts from the
//   program's working directory). Failures reject with a text. All run inline; nothing is read from disk.
// A base directory or a working directory whose path is not UTF-8 is refused ("Base directory path is
// not valid Unicode", "Working directory path is not valid Unicode") where the answer would hold it; the
// other operations take and give the page's own texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin_command.h"

namespace qm::shell {

std::vector<PluginCommand> path_plugin_commands();

// The lexical operations themselves; each throws TextRejection with the reason.
std::string path_basename(std::string_view path, const std::optional<std::string>& ext);
std::string path_dirname(std::string_view path);
std::string path_extname(std::string_view path);
std::string path_normalize(std::string_view path);
std::string path_join(const std::vector<std::string>& paths);
std::string path_resolve(const std::vector<std::string>& paths, const std::filesystem::path& working_dir);

}  // namespace qm::shell
