// Channel: a stream of messages from the shell to one page callback. On the wire a channel argument is the
// text "__CHANNEL__:" followed by the callback id the page registered for it; the shell calls that
// callback once per message with {"index", "message"} and once at the end with {"index", "end"}, indexes
// counting from 0. The page puts messages back in index order, so senders on several threads need no
// ordering of their own beyond the index the channel assigns.
//
// Thread-safe; copies share one stream (one index counter, one end). A channel keeps only a weak handle
// of the application: once the App is gone, sends are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/invoke.h"

namespace qm::shell {

class App;

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The callback id of a channel argument text; nothing when the text is not "__CHANNEL__:" followed by a
// decimal id.
std::optional<std::uint64_t> parse_channel_id(std::string_view text);

class Channel {
 public:
  Channel(std::shared_ptr<App> app, std::string webview, std::uint64_t callback_id);

  // Sends one message (encoded JSON) with the next index. Throws CommandError when the webview is gone;
  // false (nothing sent) after end() or once the application is gone.
  bool send(const OkJson& message);
  // Sends the end marker with the index after the last message; later calls do nothing.
  bool end();

  std::uint64_t callback_id() const { return state_->callback_id; }
  const std::string& webview() const { return state_->webview; }

 private:
  struct State {
    std::weak_ptr<App> app;
    std::string webview;
    std::uint64_t callback_id = 0;
    std::mutex mu;
    std::uint64_t next_index = 0;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

// The channel argument `key` of a call, for the calling webview. A missing key or a text of another form
// throws json::InvalidArgs.
Channel decode_channel(App& app, const InvokeRequest& request, std::string_view key);

}  // namespace qm::shell
