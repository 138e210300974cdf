// The internal page bridge of a WebKit webview: the scripts the host adds to every top-frame page before
// any other script (the bridge, which installs the bridge object named in context/shell_names.h, and its
// channel), the format of the messages the page posts to the host's script message handler, and the
// scripts the host evaluates to settle an invocation or to run a page callback. Pure text building without
// GTK (what it has to mend on the way to the page, it logs); any thread.
//
// The handler lives in a script world of the bridge's own (kBridgeWorld), never in the page's: no script of
// any frame of the page, its own or a framed one, reaches it. The channel script runs in that world in the
// top frame only; it takes the bridge's calls from the page as events dispatched on the top window, which
// only the top page and frames of its own origin can dispatch on, and posts them to the handler.
//
// Messages from the page, as the channel posts them, one JSON text each, to the world's
// window.webkit.messageHandlers.<kIpcHandler>:
//   {"id": <call number>, "cmd": "<command>", "args": <value>, "headers": [[name, value], …]}
//   {"id": <call number>, "cmd": "<command>", "bodyBase64": "…", "headers": [[name, value], …]}   raw body
// The host answers each call once by evaluating settle_script(id, cmd, reply), or its parts
// (settle_script_parts) for a long raw reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/invoke.h"

namespace qm::gtk_host {

// The name of the script message handler the bridge's channel posts to, and of the script world in which
// the host registers it and runs the channel script.
inline constexpr std::string_view kIpcHandler = "ipc";
inline constexpr std::string_view kBridgeWorld = "quiremark-page-bridge";

// The bridge script for a page shown in the webview `webview_label` of the window `window_label`; it runs
// in the page's own world.
std::string page_bridge_script(std::string_view window_label, std::string_view webview_label);

// The channel script, run in kBridgeWorld of the top frame. It listens only in a page of `app_origin`
// ("scheme://host[:port]"): a page of another origin in the top frame has no way to the handler at all, so
// that none of its calls can be taken for the app page's while the view navigates from it to the app.
std::string page_channel_script(std::string_view app_origin);

// One call as the page posted it.
struct PageCall {
  std::uint64_t id = 0;
  std::string cmd;
  shell::InvokeBody body;
  shell::Headers headers;
};

// Reads one posted message. Without a usable call number there is nothing to answer: nullopt, with the
// reason in `problem`. A message with a call number but otherwise malformed gives the call with
// `problem` set, so that the host can reject it.
std::optional<PageCall> parse_page_call(std::string_view message, std::string& problem);

// The script that resolves or rejects the page's call `id` (of the command `cmd`) with `reply`. A reply
// whose text is not valid UTF-8, which WebKit would drop with the script, goes as
// shell::non_utf8_reply_replacement puts it instead (a result refused with the "internal" error that says
// so, a rejection's message mended; both logged).
std::string settle_script(std::uint64_t id, std::string_view cmd, const shell::Reply& reply);

// A script in one buffer made of parts, each a whole script, to be evaluated one after the other:
// part i is text[ends[i-1], ends[i]) (from 0 for the first).
struct PageScriptParts {
  std::string text;
  std::vector<std::size_t> ends;
};

// settle_script in parts: a raw reply whose Base64 is longer than `part_symbols` goes to the page as
// parts of at most that many symbols that the bridge gathers (settlePart), then the settle script with
// the rest, so that no one evaluation hands WebKit hundreds of megabytes. Every other reply is one part,
// the text settle_script gives.
PageScriptParts settle_script_parts(std::uint64_t id, std::string_view cmd, const shell::Reply& reply,
                                    std::size_t part_symbols);

// The script that runs the page callback `callback_id` with one JSON argument; an argument that is not
// valid UTF-8 goes with U+FFFD in place of what is not (shell::mended_utf8_json, which logs it).
std::string page_callback_script(std::uint64_t callback_id, const shell::OkJson& argument);

}  // namespace qm::gtk_host
