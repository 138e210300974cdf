/*
 * Settles each IPC call once and keeps ill-formed UTF-8 out of the text that goes to the page. A
 * Responder passes its reply to the stored delivery function behind an atomic flag. The two UTF-8
 * functions give back a substitute, or nothing when the original may go unchanged, so the usual
 * case makes no copy.
 */
#include "shell/invoke.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/utf8.h"
#include "json/command_error_json.h"
#include "json/encode.h"

namespace qm::shell {

// The channel sits behind a pointer because its atomic flag cannot be moved, while a Responder
// must be.
Responder::Responder(Deliver deliver) : channel_(std::make_shared<Channel>()) {
  channel_->deliver = std::move(deliver);
}

void Responder::respond(Reply reply) {
  // The exchange sets the flag and reads its old value in one step, so of two threads answering at
  // once exactly one sees false and delivers. It comes before the delivery, so a delivery that
  // throws still counts as the answer. A moved-from Responder has no channel and ends here too.
  if (!channel_ || channel_->answered.exchange(true)) {
    log::error("quire_mark_desktop_lib", "an IPC call was answered twice or has no reply channel");
    return;
  }
  channel_->deliver(std::move(reply));
}

// Only a snapshot: another thread may answer just after this returned true.
bool Responder::pending() const { return channel_ && !channel_->answered.load(); }

std::string rejection_json(const Reply& reply) {
  if (const auto* e = std::get_if<CommandError>(&reply)) return json::command_error_json(*e);
  if (const auto* t = std::get_if<RejectText>(&reply)) {
    return json::encode_json_text(t->text);
  }
  return {};
}

std::optional<Reply> non_utf8_reply_replacement(std::string_view cmd, const Reply& reply) {
  // The command name came as JSON text and is UTF-8 whichever host read it; it is mended all the same, so
  // that the refusal's own text can never need refusing.
  const auto refused = [&](std::size_t at, std::string_view of) -> Reply {
    const std::string name = utf8_lossy(cmd);
    log::error(log::kRootTarget, "the reply to {} is not valid UTF-8 (byte {} of its {}): the call is rejected instead",
               name, at, of);
    return CommandError::internal(fmt::format("The reply to {} is not valid UTF-8", name));
  };
  const auto mended = [&](std::size_t at, std::string_view text) {
    log::warn(log::kRootTarget,
              "the rejection of {} is not valid UTF-8 (byte {} of its message): it goes with U+FFFD in place of "
              "what is not",
              utf8_lossy(cmd), at);
    return utf8_lossy(text);
  };
  if (const auto* ok = std::get_if<OkJson>(&reply)) {
    if (ok->ascii) return std::nullopt;
    if (const auto at = first_invalid_utf8(ok->json)) return refused(*at, "result");
  } else if (const auto* e = std::get_if<CommandError>(&reply)) {
    // The code is checked before the message because the mended rejection below reuses it as it
    // stands.
    if (const auto at = first_invalid_utf8(e->code)) return refused(*at, "error code");
    if (const auto at = first_invalid_utf8(e->message)) return CommandError(e->code, mended(*at, e->message));
  } else if (const auto* t = std::get_if<RejectText>(&reply)) {
    if (const auto at = first_invalid_utf8(t->text)) return RejectText{mended(*at, t->text)};
  }
  // OkBytes matches none of the branches and passes unchecked, being bytes rather than text.
  return std::nullopt;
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
