// The permission manifests of the shell plugins: for each plugin the catalogue of permissions that a
// capability may grant for its commands, the named sets that bundle them and its default set. The
// manifests are kept as compact rule tables in the program and expanded into these records once, when
// the application context is built; afterwards they are read-only and may be read from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::context {

struct Permission {
  std::string identifier;                     // equal to its key in `permissions`
  std::vector<std::string> allowed_commands;  // command names without plugin prefix, order kept
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  // Absent means the permission brings no scope, which is not the same as an empty list.
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint64_t> version;               // never zero when present
};

struct PermissionSet {
  std::string identifier;  // "default" for a default set
  std::string description;
  // Unqualified identifiers of the same manifest, or "plugin-key:identifier" of another one; order kept.
  std::vector<std::string> members;
};

// Maps ordered by the bytes of their keys, with look-up by string_view.
template <class V>
using OrderedMap = std::map<std::string, V, std::less<>>;

struct PermissionManifest {
  std::optional<PermissionSet> default_set;  // a present set may have no members
  std::optional<nlohmann::json> scope_schema;
  OrderedMap<Permission> permissions;
  OrderedMap<PermissionSet> permission_sets;  // the named sets other than the default set
};

// Plugin key ("core:window", "fs", …) to manifest.
using PermissionManifests = OrderedMap<PermissionManifest>;

// The 22 manifests of the shell plugins, expanded from the rule tables.
PermissionManifests build_permission_manifests();

// "allow-" or "deny-" followed by the command name with every "_" turned into "-".
std::string allow_permission_for(std::string_view command);
std::string deny_permission_for(std::string_view command);

}  // namespace qm::context
