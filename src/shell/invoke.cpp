#include "shell/invoke.h"

#include "core/log.h"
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

}  // namespace qm::shell
