// CommandAuthority: which shell-plugin commands the page in the main window may invoke, from which
// window and with which URL scopes. It is a constant table of the program, resolved when the program is
// built, so a look-up is a binary search over constant keys and never allocates. Read-only; any thread
// may consult it without a lock.
//
// The shell calls check_invocation before it runs any command a page invokes, and answers a refusal with
// acl_refusal_message(key) as the rejection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/url.h"

namespace qm::context {

// Where an entry admits calls from: the application's own content, or a remote page whose URL a pattern
// accepts.
struct CommandOrigin {
  enum class Kind : std::uint8_t { local, remote };
  Kind kind = Kind::local;
  std::string_view remote_url_pattern;  // only for a remote origin
};

// One entry of `allowed` or `denied`.
struct AllowedCommand {
  CommandOrigin origin;
  std::span<const std::string_view> windows;   // label patterns; matched against the whole label
  std::span<const std::string_view> webviews;  // label patterns
  std::optional<std::uint64_t> scope_id;       // key into `command_scopes`
};

// A command key ("plugin:window|close") with its non-empty list of entries.
struct AuthorityKey {
  std::string_view key;
  std::span<const AllowedCommand> entries;
};

// One scope entry, the JSON object {"url": pattern}.
struct UrlScopeEntry {
  std::string_view url;
};

struct GrantedScope {
  std::span<const UrlScopeEntry> allow;
  std::span<const UrlScopeEntry> deny;
};

struct CommandScope {
  std::uint64_t id;
  GrantedScope scope;
};

struct PluginScope {
  std::string_view plugin;
  GrantedScope scope;
};

struct CommandAuthority {
  std::span<const AuthorityKey> allowed;         // ordered by the bytes of the key
  std::span<const AuthorityKey> denied;          // same shape
  std::span<const CommandScope> command_scopes;  // ordered by id
  std::span<const PluginScope> global_scopes;    // ordered by plugin name
  // Whether the program's own commands are looked up also when the call is local.
  bool app_commands_checked = false;

  // Binary searches; null when the key (id, plugin) has no entry.
  const AuthorityKey* find_allowed(std::string_view key) const noexcept;
  const AuthorityKey* find_denied(std::string_view key) const noexcept;
  const GrantedScope* command_scope(std::uint64_t id) const noexcept;
  const GrantedScope* global_scope(std::string_view plugin) const noexcept;
};

// The grant of the window "main", resolved against the permission manifests.
const CommandAuthority& main_window_authority() noexcept;

// No key of any authority the program builds has more entries than this.
inline constexpr std::size_t kMaxEntriesPerKey = 2;

// Who invokes a command. `page` is null for a call from the application's own content (see
// is_local_page) and the page's URL for any other call.
struct Caller {
  std::string_view window;
  std::string_view webview;
  const Url* page = nullptr;
};

// The entries of one key that match a caller, in list order.
struct MatchedCommands {
  std::array<const AllowedCommand*, kMaxEntriesPerKey> entries{};
  std::size_t count = 0;

  std::span<const AllowedCommand* const> view() const noexcept { return {entries.data(), count}; }
  bool empty() const noexcept { return count == 0; }
};

// The look-up itself: a key in `denied` refuses; otherwise the entries of `allowed` whose origin matches
// the call and one of whose webview or window patterns matches the caller's label. Empty: refused.
MatchedCommands match_command(const CommandAuthority& authority, std::string_view key,
                              const Caller& caller) noexcept;

struct AclDecision {
  bool allowed = false;
  // The entries a plugin command receives with its scopes; empty for a program command that passed
  // without a look-up and for the shell's channel-fetch command.
  MatchedCommands matched;
};

// The rule the shell applies to every invocation, "plugin:" commands and the program's own alike:
//   - the shell's own channel-fetch command always passes;
//   - a "plugin:" command passes only with at least one matching entry;
//   - a program command from a local caller passes unchecked unless `app_commands_checked`; from a
//     remote page it is looked up like a plugin command, and so refused here.
AclDecision check_invocation(const CommandAuthority& authority, std::string_view key,
                             const Caller& caller) noexcept;

// "Command {key} not allowed by ACL": the rejection of a refused invocation.
std::string acl_refusal_message(std::string_view key);

// Whether a URL is inside the URL scopes that a plugin command received: at least one allow entry of the
// entries' command scopes (or of the plugin's global scope) matches and no deny entry does. The HTTP
// plugin refuses what fails with "url not allowed on the configured scope: " and the URL, the opener
// with "Not allowed to open url " and the URL.
bool url_in_scope(const CommandAuthority& authority, const MatchedCommands& matched, std::string_view plugin,
                  const Url& url) noexcept;

// Whether a page counts as the application's own content: only the shell's own origin does, and in a
// development run also the origin of the development URL; pages of the qmplugin and qmblob schemes never
// do.
bool is_local_page(const Url& page, const Url* development_url) noexcept;

}  // namespace qm::context
