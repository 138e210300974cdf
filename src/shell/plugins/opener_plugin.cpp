/*
 * Builds the commands by which a page hands URLs, files and folders to the desktop. Each command
 * decodes its arguments and checks every target before it calls the shared Opener, so a refused
 * target never reaches it. Refusals and the opener's own failures leave as exceptions, and success
 * answers null. The commands share ownership of the Opener, which therefore lives at least as long
 * as they do.
 */
#include "shell/plugins/opener_plugin.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "context/command_authority.h"
#include "core/url.h"
#include "json/command_args.h"
#include "shell/app.h"
#include "shell/context_config.h"
#include "shell/invoke.h"

namespace qm::shell {
namespace {

// The test is for presence, not content: an empty "with" is refused as well.
void refuse_chosen_program(const json::CommandArgs& args) {
  if (args.optional<std::string>("with")) {
    throw TextRejection("opening with a chosen program is not supported: the desktop's default handler is used");
  }
}

// An engaged result is the failure text; it becomes the rejection the page sees.
void open_or_reject(Opener& opener, const std::string& target) {
  if (auto failure = opener.open(target)) throw TextRejection(std::move(*failure));
}

// With the error_code overload, a path that cannot be examined counts as missing instead of
// throwing.
bool existing_absolute(const std::string& path) {
  std::error_code ec;
  return std::filesystem::path(path).is_absolute() && std::filesystem::exists(path, ec);
}

}  // namespace

bool is_external_link_scheme(std::string_view url) {
  const std::string scheme = uri_scheme_of(url);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::vector<PluginCommand> opener_plugin_commands(std::shared_ptr<Opener> opener) {
  std::vector<PluginCommand> out;
  out.push_back(inline_plugin_command("open_url", [opener](App& app, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto text = args.required<std::string>("url");
    refuse_chosen_program(args);
    const std::optional<Url> url = parse_url(text);
    const context::CommandAuthority* authority = app.config().command_authority.get();
    // The order matters: the URL and the authority are dereferenced only after their own tests.
    // Without an authority every URL is refused.
    const bool allowed = url && is_external_link_scheme(url->scheme + ":") && authority != nullptr &&
                         context::url_in_scope(*authority, matched_commands(*authority, request), kOpenerPluginName, *url);
    if (!allowed) throw TextRejection("Not allowed to open url " + text);
    // Opens the parsed URL written out again, so what was checked is what is opened.
    open_or_reject(*opener, url->to_string());
    return ok_null();
  }));
  out.push_back(inline_plugin_command("open_path", [opener](App&, const InvokeRequest& request) -> Reply {
    const json::CommandArgs args(request.cmd, request.body);
    const auto path = args.required<std::string>("path");
    refuse_chosen_program(args);
    if (!existing_absolute(path)) throw TextRejection("Not allowed to open path " + path);
    open_or_reject(*opener, path);
    return ok_null();
  }));
  out.push_back(inline_plugin_command("reveal_item_in_dir", [opener](App&, const InvokeRequest& request) -> Reply {
    const auto paths = json::CommandArgs(request.cmd, request.body).required<std::vector<std::string>>("paths");
    if (paths.empty()) throw json::InvalidArgs("paths", request.cmd, "no path given");
    std::vector<std::string> folders;
    std::set<std::string> seen;
    for (const auto& p : paths) {
      if (!existing_absolute(p)) throw TextRejection("Not allowed to open path " + p);
      // An absolute path always has a parent ("/" for the root and what is directly below it).
      std::string folder = std::filesystem::path(p).lexically_normal().parent_path().string();
      // Folders keep the order of first appearance: /a/x, /b/y, /a/z give /a, /b.
      if (seen.insert(folder).second) folders.push_back(std::move(folder));
    }
    // Runs after all paths have passed, so one bad path opens nothing.
    for (const auto& f : folders) open_or_reject(*opener, f);
    return ok_null();
  }));
  return out;
}

}  // namespace qm::shell
