/*
 * Answers the page's path questions by working on path text. The free functions hold the rules,
 * and the commands decode arguments, call them and wrap the result. Normalised results pass
 * through normal_text, which gives them one form: no trailing slash, and "." for an empty path.
 * The two commands that bring in a directory of this machine, resolve_directory and resolve,
 * answer through ok_path, because such a path may hold bytes that are not UTF-8.
 */
#include "shell/plugins/path_plugin.h"

#include <fmt/format.h>

#include "core/system_error_text.h"
#include "core/utf8.h"
#include "json/command_args.h"
#include "shell/app.h"
#include "shell/invoke.h"
#include "shell/plugin_command.h"

namespace qm::shell {
namespace {

// "a/b/" and "a/b" name the same thing; the root stays "/".
std::string_view without_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Normalising keeps a trailing slash, so it is cut afterwards: "a/./b/../c/" becomes "a/c/" and
// then "a/c".
std::string normal_text(const std::filesystem::path& p) {
  std::string out = p.lexically_normal().string();
  // Only an empty path normalises to an empty text; "a/.." already gives ".".
  if (out.empty()) return ".";
  return std::string(without_trailing_slashes(out));
}

// A path that leads somewhere on this machine, answered only as it is: the same bytes with U+FFFD in
// place of what is not UTF-8 would name another place. `refusal` says which part of it is not.
OkJson ok_path(const std::string& path, std::string_view refusal) {
  if (!is_valid_utf8(path)) throw TextRejection(std::string(refusal));
  return ok_text(path);
}

}  // namespace

// Trailing slashes go first, since the file name of "a/b/" would otherwise be empty. The path is
// not normalised, so a last part of ".." is refused rather than resolved.
std::string path_basename(std::string_view path, const std::optional<std::string>& ext) {
  const std::string name = std::filesystem::path(std::string(without_trailing_slashes(path))).filename().string();
  if (name.empty() || name == "/" || name == "." || name == "..") throw TextRejection("Could not get file name");
  // The suffix is compared as plain text and cut only if something remains: "b.txt" with ".txt"
  // gives "b", but ".txt" with ".txt" stays whole. An empty suffix is ignored.
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    return name.substr(0, name.size() - ext->size());
  }
  return name;
}

// "/a/b/" gives "/a" and a bare "a" gives ".". The empty path and the root have no parent and are
// refused. Nothing is normalised, so "a/../b" gives "a/..".
std::string path_dirname(std::string_view path) {
  const std::string_view trimmed = without_trailing_slashes(path);
  if (trimmed.empty() || trimmed == "/") throw TextRejection("Could not get parent directory");
  const std::string parent = std::filesystem::path(std::string(trimmed)).parent_path().string();
  return parent.empty() ? "." : std::string(without_trailing_slashes(parent));
}

std::string path_extname(std::string_view path) {
  const std::string ext = std::filesystem::path(std::string(without_trailing_slashes(path))).extension().string();
  // The extension still has its dot here, so a size below 2 covers both no extension and a lone
  // dot, as in "a.". A name such as ".profile" has no extension either, while "a.tar.gz" gives
  // "gz".
  if (ext.size() < 2) throw TextRejection("Could not get extension");
  return ext.substr(1);
}

std::string path_normalize(std::string_view path) { return normal_text(std::filesystem::path(std::string(path))); }

// Parts are glued as text, so a later absolute part does not start over: "/a" and "/b" give
// "/a/b", where path_resolve gives "/b". No parts, or only empty ones, give ".".
std::string path_join(const std::vector<std::string>& paths) {
  std::string joined;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normal_text(std::filesystem::path(joined));
}

std::string path_resolve(const std::vector<std::string>& paths, const std::filesystem::path& working_dir) {
  std::filesystem::path out = working_dir;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    const std::filesystem::path part(p);
    // An absolute part discards all before it, the working directory included: from /w, the parts
    // "a", "/c", "../d" give /c/../d, which normalises to /d.
    out = part.is_absolute() ? part : out / part;
  }
  return normal_text(out);
}

std::vector<PluginCommand> path_plugin_commands() {
  std::vector<PluginCommand> out;
  out.push_back(inline_plugin_command("resolve_directory", [](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto number = args.required<int>("directory");
    const auto below = args.optional<std::string>("path");
    // Keeps the cast to BaseDirectory below within the numbers that are defined, 1 to
    // kBaseDirectoryCount.
    if (number < 1 || number > kBaseDirectoryCount) {
      throw json::InvalidArgs("directory", request.cmd, fmt::format("unknown base directory {}", number));
    }
    std::filesystem::path dir;
    try {
      dir = app.paths().base_directory(static_cast<BaseDirectory>(number));
    } catch (const PathError& e) {
      throw TextRejection(e.what());
    }
    if (below && !below->empty()) {
      // Normalising first moves any ".." that cannot be folded to the front, so looking at the
      // first component is enough: "a/../b" becomes "b" and passes, "a/../../b" becomes "../b" and
      // is refused. An absolute path must be refused too, because appending one would replace the
      // base directory.
      const std::filesystem::path rel = std::filesystem::path(*below).lexically_normal();
      // A page names a place inside the base directory, never one beside or above it.
      if (rel.is_absolute() || (!rel.empty() && *rel.begin() == "..")) {
        throw TextRejection(fmt::format("the path {} leaves its base directory", *below));
      }
      dir /= rel;
    }
    return ok_path(normal_text(dir), "Base directory path is not valid Unicode");
  }));
  out.push_back(inline_plugin_command("basename", [](App&, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    return ok_text(path_basename(args.required<std::string>("path"), args.optional<std::string>("ext")));
  }));
  out.push_back(inline_plugin_command("dirname", [](App&, const InvokeRequest& request) -> Reply {
    return ok_text(path_dirname(json::CommandArgs(request.cmd, request.body).required<std::string>("path")));
  }));
  out.push_back(inline_plugin_command("extname", [](App&, const InvokeRequest& request) -> Reply {
    return ok_text(path_extname(json::CommandArgs(request.cmd, request.body).required<std::string>("path")));
  }));
  out.push_back(inline_plugin_command("is_absolute", [](App&, const InvokeRequest& request) -> Reply {
    const auto p = json::CommandArgs(request.cmd, request.body).required<std::string>("path");
    return OkJson{std::filesystem::path(p).is_absolute() ? "true" : "false"};
  }));
  out.push_back(inline_plugin_command("normalize", [](App&, const InvokeRequest& request) -> Reply {
    return ok_text(path_normalize(json::CommandArgs(request.cmd, request.body).required<std::string>("path")));
  }));
  out.push_back(inline_plugin_command("join", [](App&, const InvokeRequest& request) -> Reply {
    return ok_text(path_join(json::CommandArgs(request.cmd, request.body).required<std::vector<std::string>>("paths")));
  }));
  out.push_back(inline_plugin_command("resolve", [](App&, const InvokeRequest& request) -> Reply {
    const auto paths = json::CommandArgs(request.cmd, request.body).required<std::vector<std::string>>("paths");
    std::error_code ec;
    // The working directory may have been removed while the program runs; the error_code overload
    // turns that into a rejection with a text.
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) throw TextRejection(fmt::format("the working directory cannot be read: {}", system_error_message(ec)));
    // The check is on the result, so a working directory that is not UTF-8 does no harm when an
    // absolute part has replaced it.
    return ok_path(path_resolve(paths, cwd), "Working directory path is not valid Unicode");
  }));
  return out;
}

}  // namespace qm::shell
