// The file-association planner: reads what the user's class registry holds, decides whether the
// application's ProgID key and any legacy per-format classes are the application's own, and produces
// the ordered list of value changes that brings the registry to the desired layout. Nothing here
// writes; `apply_file_associations` does. Key paths are relative to "Software\Classes\" under the root.
// Thread-safe as the Registry given is; the caller serialises synchronisations (it holds `Db`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/file_association_catalog.h"
#include "desktop/registry.h"

namespace qm::desktop {

// One planned change. Absent values mean "does not exist"; a plan holds only real changes.
struct AssociationChange {
  std::string key;                      // relative to "Software\Classes\"
  std::string value_name;               // empty: the key's default value
  std::optional<std::string> previous;  // what the registry held when the plan was made
  std::optional<std::string> desired;   // what it must hold
  friend bool operator==(const AssociationChange&, const AssociationChange&) = default;
};
using AssociationPlan = std::vector<AssociationChange>;

inline constexpr std::string_view kClassesPrefix = "Software\\Classes\\";

// The REG_SZ value below root\Software\Classes\<key>, or nothing. Errors ("settings/unavailable"):
// "Reading file association key: …", "Reading file association value: …",
// "File association value has an unexpected registry type".
std::optional<std::string> read_association_value(Registry& registry, RegistryRoot root, std::string_view key,
                                                  std::string_view value_name);

// Whether the legacy class's command, icon and open verb all point at the running executable.
bool is_own_legacy_class(Registry& registry, RegistryRoot root, const AssociationIdentity& identity,
                         std::string_view legacy_class);

// Refuses a machine-wide legacy class of the running executable: "settings/unavailable",
// "A machine-wide legacy file association requires migration to the per-user installer".
void check_machine_wide_association(Registry& registry, const AssociationIdentity& identity);

// Appends {key, name, current, desired} when the user's current value differs from `desired`.
void plan_registry_value(Registry& registry, AssociationPlan& plan, std::string_view key,
                         std::string_view value_name, std::optional<std::string> desired);

// The plan for the setting `enabled`. Refuses a ProgID key that is marked by someone else or carries
// unmarked values ("File association ProgID is not owned by this application", "Unmarked file
// association values cannot be overwritten").
AssociationPlan plan_file_associations(Registry& registry, const AssociationIdentity& identity, bool enabled);

}  // namespace qm::desktop
