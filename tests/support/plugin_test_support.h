// Helpers of the plugin command tests: an App on a ScriptedHost whose access check is the main window's
// command authority (as the desktop application has it), calls through App::invoke, the arguments of a
// fetch, and reply readers.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "support/shell_test_support.h"

namespace qm::shell::testing {

// The test origin's configuration with the main window's command authority as its access check.
ShellConfig authorised_shell_config();

// The builder's plugins plus the main window's command authority; windows "main" (and any others the
// test adds to the host).
std::unique_ptr<TestApp> make_authorised_app(AppBuilder builder, const std::filesystem::path& root);

// Invokes through the shell's whole invoke path and waits for the reply.
Reply invoke(App& app, std::string cmd, nlohmann::json args = nlohmann::json::object(), std::string window = "main");

// The arguments of "plugin:http|fetch" for a GET of `url` with every other setting of the page's client
// left unset; the members of `extra` go in place of those they name.
inline nlohmann::json fetch_args(const std::string& url, const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json config = {{"method", "GET"},           {"url", url},
                           {"headers", nlohmann::json::array()}, {"data", nullptr},
                           {"maxRedirections", nullptr}, {"connectTimeout", nullptr},
                           {"proxy", nullptr},           {"danger", nullptr}};
  config.update(extra);
  return nlohmann::json{{"clientConfig", config}};
}

// The text of a RejectText reply ("<not a text rejection: …>" otherwise).
std::string rejection_text(const Reply& reply);
// The parsed value of an OkJson reply (throws when the reply is something else).
nlohmann::json ok_json(const Reply& reply);
// The bytes of an OkBytes reply (throws when the reply is something else).
Bytes ok_bytes(const Reply& reply);

}  // namespace qm::shell::testing
