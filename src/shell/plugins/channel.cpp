#include "shell/plugins/channel.h"

#include <charconv>

#include <fmt/format.h>

#include "json/command_args.h"
#include "json/encode.h"
#include "shell/app.h"
#include "shell/ok_encoded.h"

namespace qm::shell {

namespace {

// What the page callback of a channel receives: each message with its index, then the end.
struct ChannelMessage {
  std::uint64_t index;
  json::RawJson message;
};
constexpr auto describe_record(json::RecordTag<ChannelMessage>) {
  using namespace json;
  return record<ChannelMessage>("ChannelMessage", Unknown::ignore, member("index", &ChannelMessage::index),
                                member("message", &ChannelMessage::message));
}

struct ChannelEnd {
  std::uint64_t index;
  bool end;
};
constexpr auto describe_record(json::RecordTag<ChannelEnd>) {
  using namespace json;
  return record<ChannelEnd>("ChannelEnd", Unknown::ignore, member("index", &ChannelEnd::index),
                            member("end", &ChannelEnd::end));
}

}  // namespace

std::optional<std::uint64_t> parse_channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kChannelPrefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

Channel::Channel(std::shared_ptr<App> app, std::string webview, std::uint64_t callback_id)
    : state_(std::make_shared<State>()) {
  state_->app = app;
  state_->webview = std::move(webview);
  state_->callback_id = callback_id;
}

bool Channel::send(const OkJson& message) {
  // The index is taken and the message handed to the host under one lock, so that end() can never
  // announce an index below a message still on its way.
  std::lock_guard lock(state_->mu);
  if (state_->ended) return false;
  auto app = state_->app.lock();
  if (!app) return false;
  OkJson argument = ok_encoded(ChannelMessage{state_->next_index, json::RawJson{message.json, message.ascii}});
  ++state_->next_index;
  app->host().run_page_callback(state_->webview, state_->callback_id, std::move(argument));
  return true;
}

bool Channel::end() {
  std::lock_guard lock(state_->mu);
  if (state_->ended) return false;
  state_->ended = true;
  auto app = state_->app.lock();
  if (!app) return false;
  app->host().run_page_callback(state_->webview, state_->callback_id,
                                ok_encoded(ChannelEnd{state_->next_index, true}));
  return true;
}

Channel decode_channel(App& app, const InvokeRequest& request, std::string_view key) {
  const json::CommandArgs args(request.cmd, request.body);
  const auto text = args.required<std::string>(key);
  const auto id = parse_channel_id(text);
  if (!id) {
    throw json::InvalidArgs(key, request.cmd,
                            fmt::format("invalid channel value `{}`, expected the text \"{}\" and a callback id",
                                        text, kChannelPrefix));
  }
  return Channel(app.handle(), request.webview, *id);
}

}  // namespace qm::shell
