#include "plugins/plugin_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "core/unique_fd.h"
#include "plugins/plugin_ids.h"
#include "plugins/restore_candidates.h"

namespace qm::plugins {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCandidatePrefix = "__candidate/";

// A tree to look in: the directory the program keeps it in (the plugins directory or the shipped root,
// opened as it is) and the path below it, walked without following links.
struct Pair {
  fs::path base;
  std::string below;
};

// The bytes of the regular file `below` names under `base`, or nothing. Empty and "." steps are skipped,
// as a canonical path would drop them.
std::optional<std::vector<std::uint8_t>> read_below(const fs::path& base, std::string_view below) {
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || below.ends_with('/')) return std::nullopt;
  std::vector<std::string> steps;
  for (std::size_t start = 0; start <= below.size();) {
    std::size_t end = below.find('/', start);
    if (end == std::string_view::npos) end = below.size();
    const std::string_view step = below.substr(start, end - start);
    if (!step.empty() && step != ".") steps.emplace_back(step);
    start = end + 1;
  }
  if (steps.empty()) return std::nullopt;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    UniqueFd next(::openat(dir.get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::nullopt;
    dir = std::move(next);
  }
  // O_NONBLOCK: a FIFO placed in a tree must not hold the thread; it is refused below like any other
  // file that is not regular.
  UniqueFd file(::openat(dir.get(), steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The size fstat gives, read straight into one buffer; a file that grew meanwhile is read on to its end.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  if (pread_full(file.get(), 0, bytes, got)) return std::nullopt;
  while (got == bytes.size()) {
    std::uint8_t probe[4096];
    std::size_t more = 0;
    if (pread_full(file.get(), got, probe, more)) return std::nullopt;
    if (more == 0) break;
    bytes.insert(bytes.end(), probe, probe + more);
    got = bytes.size();
  }
  bytes.resize(got);
  return bytes;
}

std::string_view final_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

PluginFileResponse plugin_protocol_not_found() { return PluginFileResponse{404, {{"access-control-allow-origin", "*"}}, {}}; }

std::string_view plugin_file_content_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view ext = file_name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
      {"json", "application/json"}, {"wasm", "application/wasm"}, {"png", "image/png"},
      {"svg", "image/svg+xml"}, {"otf", "font/otf"}, {"ttf", "font/ttf"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

PluginFileResponse respond_plugin_path(std::string_view uri_path, const PluginTreeRoots& roots) {
  std::string_view path = uri_path;
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  if (path.empty()) return plugin_protocol_not_found();
  // Escapes are never decoded and no step may climb: such a path is refused, not interpreted.
  if (path.find("..") != std::string_view::npos || path.find_first_of("%\\") != std::string_view::npos) {
    return plugin_protocol_not_found();
  }

  std::optional<std::optional<fs::path>> plugins_dir;  // resolved at most once per request
  const auto plugins = [&]() -> const std::optional<fs::path>& {
    if (!plugins_dir) plugins_dir.emplace(roots.plugins_dir ? roots.plugins_dir() : std::nullopt);
    return *plugins_dir;
  };

  std::vector<Pair> pairs;
  if (path.starts_with(kCandidatePrefix)) {
    const std::string_view rest = path.substr(kCandidatePrefix.size());
    const auto slash = rest.find('/');
    const std::string_view token = rest.substr(0, slash);
    if (slash != std::string_view::npos && slash + 1 < rest.size() && is_uuid_text(token) && plugins()) {
      // A restore's candidate only while a stage of this run holds its token; else the plugin manager's.
      const std::string folder =
          is_restore_candidate_held(token) ? std::string(kRestoreCandidatePrefix) + std::string(token) : std::string(token);
      pairs.push_back(Pair{*plugins(), std::string(kCandidatesDirName) + "/" + folder + std::string(rest.substr(slash))});
    }
  } else if (const auto slash = path.find('/'); slash != std::string_view::npos) {
    const std::string_view id = path.substr(0, slash);
    if (is_valid_plugin_id(id)) {
      if (roots.shipped_root) {
        if (const std::optional<fs::path> shipped = roots.shipped_root()) {
          pairs.push_back(Pair{*shipped, std::string(path)});
        }
      }
      if (plugins()) pairs.push_back(Pair{*plugins(), std::string(path)});
    }
  }

  for (const Pair& pair : pairs) {
    std::optional<std::vector<std::uint8_t>> bytes = read_below(pair.base, pair.below);
    if (!bytes) continue;
    return PluginFileResponse{200,
                              {{"content-type", std::string(plugin_file_content_type(final_name(pair.below)))},
                               {"access-control-allow-origin", "*"}},
                              std::move(*bytes)};
  }
  return plugin_protocol_not_found();
}

}  // namespace qm::plugins
