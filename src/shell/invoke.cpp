#include "shell/invoke.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/utf8.h"
#include "json/command_error_json.h"
#include "json/encode.h"

namespace qm::shell {

Responder::Responder(Deliver deliver) : channel_(std::make_shared<Channel>()) {
  channel_->deliver = std::move(deliver);
}

void Responder::respond(Reply reply) {
  if (!channel_ || channel_->answered.exchange(true)) {
    log::error("quire_mark_desktop_lib", "an IPC call was answered twice or has no reply channel");
    return;
  }
  channel_->deliver(std::move(reply));
}

bool Responder::pending() const { return channel_ && !channel_->answered.load(); }

std::string rejection_json(const Reply& reply) {
  if (const auto* e = std::get_if<CommandError>(&reply)) return json::command_error_json(*e);
  if (const auto* t = std::get_if<RejectText>(&reply)) {
    return json::encode_json_text(t->text);
  }
  return {};
}

namespace {

// Where the text a reply is written as first stops being valid UTF-8 (an offset into the text it holds:
// the JSON text, the code or the message, the plain text); nothing for a text that is valid, and for bytes,
// which go as Base64.
std::optional<std::size_t> first_invalid_in_reply(const Reply& reply) {
  if (const auto* ok = std::get_if<OkJson>(&reply)) return ok->ascii ? std::nullopt : first_invalid_utf8(ok->json);
  if (const auto* e = std::get_if<CommandError>(&reply)) {
    if (auto at = first_invalid_utf8(e->code)) return at;
    return first_invalid_utf8(e->message);
  }
  if (const auto* t = std::get_if<RejectText>(&reply)) return first_invalid_utf8(t->text);
  return std::nullopt;
}

}  // namespace

std::optional<CommandError> non_utf8_reply_error(std::string_view cmd, const Reply& reply) {
  const std::optional<std::size_t> at = first_invalid_in_reply(reply);
  if (!at) return std::nullopt;
  // The command name came to us as JSON text, so it is UTF-8 itself.
  log::error(log::kRootTarget, "the reply to {} is not valid UTF-8 (byte {} of its {}): the call is rejected instead",
             cmd, *at, std::holds_alternative<OkJson>(reply) ? "result" : "rejection");
  return CommandError::internal(fmt::format("The reply to {} is not valid UTF-8", cmd));
}

std::optional<std::string> mended_utf8_json(const OkJson& value, std::string_view what, std::string_view name) {
  if (value.ascii) return std::nullopt;
  const std::optional<std::size_t> at = first_invalid_utf8(value.json);
  if (!at) return std::nullopt;
  log::warn(log::kRootTarget, "{}{}{} is not valid UTF-8 (byte {}): it is handed on with U+FFFD in place of what is not",
            what, name.empty() ? "" : " ", name, *at);
  return utf8_lossy(value.json);
}

}  // namespace qm::shell
