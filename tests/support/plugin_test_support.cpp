/*
 * Assembles an app whose commands pass through the main window's authority check, sends commands
 * to it, and unpacks the replies. A test builds the app once, passes each call through invoke,
 * which blocks until the reply is there, and hands that reply to the reader for the kind it
 * expects. A reply of another kind becomes an exception carrying the rejection text, so a failed
 * test shows why the command was refused.
 */
#include "support/plugin_test_support.h"

#include <stdexcept>

#include "context/command_authority.h"
#include "shell/context_config.h"

namespace qm::shell::testing {

ShellConfig authorised_shell_config() {
  ShellConfig config{"com.quiremark.app", kTestOrigin, {}, {}, {}};
  // The authority is a constant of the program; the pointer owns nothing.
  config.command_authority = std::shared_ptr<const context::CommandAuthority>(
      &context::main_window_authority(), [](const context::CommandAuthority*) {});
  // Made from the pointer set above, so it has to follow that assignment.
  config.authority = command_authority_check(config.command_authority);
  return config;
}

std::unique_ptr<TestApp> make_authorised_app(AppBuilder builder, const std::filesystem::path& root) {
  auto t = std::make_unique<TestApp>();
  t->host.add_window("main");
  auto clock = std::make_unique<ManualClock>();
  // The raw pointer is taken before the clock moves into the builder; it lets the test reach the
  // clock but does not own it.
  t->clock = clock.get();
  builder.clock(std::move(clock)).env(xdg_env(root)).threads(2, 2);
  own_shipped_plugins_root(builder);
  t->end.emplace(builder);
  t->app = builder.build(authorised_shell_config(), t->host);
  return t;
}

Reply invoke(App& app, std::string cmd, nlohmann::json args, std::string window) {
  ReplyCatcher catcher;
  InvokeRequest r = call(std::move(cmd), std::move(args), std::move(window));
  // The catcher is a local, so this function must wait for the reply before it returns.
  r.responder = catcher.responder();
  app.invoke(std::move(r));
  return catcher.get();
}

// Answers a placeholder instead of throwing, which lets the readers below use it in their own
// error messages.
std::string rejection_text(const Reply& reply) {
  if (const auto* t = std::get_if<RejectText>(&reply)) return t->text;
  if (const auto* e = std::get_if<CommandError>(&reply)) return "<not a text rejection: " + e->display() + ">";
  return "<not a text rejection>";
}

nlohmann::json ok_json(const Reply& reply) {
  if (const auto* ok = std::get_if<OkJson>(&reply)) return nlohmann::json::parse(ok->json);
  throw std::runtime_error("not a JSON reply: " + rejection_text(reply));
}

Bytes ok_bytes(const Reply& reply) {
  if (const auto* ok = std::get_if<OkBytes>(&reply)) return ok->bytes;
  throw std::runtime_error("not a bytes reply: " + rejection_text(reply));
}

}  // namespace qm::shell::testing
