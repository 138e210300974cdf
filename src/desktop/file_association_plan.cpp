/*
 * Works out, without writing, which per-user class values differ from the wanted layout. Ownership
 * is settled first: a ProgID key that cannot be shown to be the application's own stops planning
 * with an error. Each wanted value then goes through plan_registry_value, which drops those
 * already correct, so an up-to-date registry gives an empty plan. The order of the entries
 * matters, since they are applied front to back and undone back to front.
 */
#include "desktop/file_association_plan.h"

#include <fmt/format.h>

#include "core/command_error.h"

namespace qm::desktop {
namespace {


std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

// For C:\My Apps\q.exe this gives "C:\My Apps\q.exe" "%1". The shell puts the file's path in place
// of %1, and the quotes keep paths with spaces in one argument.
std::string open_command(const AssociationIdentity& id) { return in_quotes(id.executable_path) + " \"%1\""; }
// The number after the comma is the icon index, so 0 picks the first icon in the executable.
std::string icon_value(const AssociationIdentity& id) { return in_quotes(id.executable_path) + ",0"; }
std::string open_verb_text(const AssociationIdentity& id) { return "Open with " + id.product_name; }

std::string join_key(std::string_view a, std::string_view b) { return fmt::format("{}\\{}", a, b); }

}  // namespace

std::optional<std::string> read_association_value(Registry& registry, RegistryRoot root, std::string_view key,
                                                  std::string_view value_name) {
  const std::string full = std::string(kClassesPrefix) + std::string(key);
  try {
    // A missing key is an ordinary absence, like a missing value below; only a registry failure
    // becomes an error.
    if (!registry.key_exists(root, full)) return std::nullopt;
  } catch (const RegistryFailure& e) {
    throw CommandError::settings_unavailable(fmt::format("Reading file association key: {}", e.what()));
  }
  std::optional<RegistryValue> value;
  try {
    value = registry.query_value(root, full, value_name);
  } catch (const RegistryFailure& e) {
    throw CommandError::settings_unavailable(fmt::format("Reading file association value: {}", e.what()));
  }
  if (!value) return std::nullopt;
  // Data of another type is refused rather than treated as absent, because a plan could not record
  // it as text to put back.
  if (value->type != RegistryType::String) {
    throw CommandError::settings_unavailable("File association value has an unexpected registry type");
  }
  return std::move(value->data);
}

bool is_own_legacy_class(Registry& registry, RegistryRoot root, const AssociationIdentity& identity,
                         std::string_view legacy_class) {
  const auto command = read_association_value(registry, root, join_key(legacy_class, "shell\\open\\command"), "");
  const std::string& exe = identity.executable_path;
  // Earlier installers wrote the executable quoted or bare; either form is ours.
  if (!command || (*command != exe + " \"%1\"" && *command != open_command(identity))) return false;
  const auto icon = read_association_value(registry, root, join_key(legacy_class, "DefaultIcon"), "");
  const auto verb = read_association_value(registry, root, join_key(legacy_class, "shell\\open"), "");
  // All three values must exist and match, so a class that another program has partly rewritten is
  // not claimed.
  if (!icon || !verb) return false;
  return (*icon == exe + ",0" || *icon == icon_value(identity)) && *verb == open_verb_text(identity);
}

void check_machine_wide_association(Registry& registry, const AssociationIdentity& identity) {
  for (const auto& row : load_association_catalog()) {
    // Planning changes only per-user values, so a matching class under the machine root is refused
    // instead of cleaned up.
    if (is_own_legacy_class(registry, RegistryRoot::LocalMachine, identity, row.legacy_class)) {
      throw CommandError::settings_unavailable("A machine-wide legacy file association requires migration to the per-user installer");
    }
  }
}

void plan_registry_value(Registry& registry, AssociationPlan& plan, std::string_view key,
                         std::string_view value_name, std::optional<std::string> desired) {
  auto current = read_association_value(registry, RegistryRoot::CurrentUser, key, value_name);
  // Two absent values are equal, so deleting something that does not exist adds no entry.
  if (current == desired) return;
  plan.push_back(AssociationChange{std::string(key), std::string(value_name), std::move(current),
                                   std::move(desired)});
}

AssociationPlan plan_file_associations(Registry& registry, const AssociationIdentity& identity, bool enabled) {
  constexpr auto user = RegistryRoot::CurrentUser;
  const std::string prog_id = association_prog_id(identity);
  const std::string command_key = join_key(prog_id, "shell\\open\\command");

  const auto marker = read_association_value(registry, user, prog_id, kOwnerMarkerName);
  const auto command = read_association_value(registry, user, command_key, "");
  if (marker) {
    if (*marker != identity.identifier) {
      throw CommandError::settings_unavailable("File association ProgID is not owned by this application");
    }
  } else if (command) {
    // An open command without the marker means some program already registered this ProgID.
    throw CommandError::settings_unavailable("File association ProgID is not owned by this application");
  } else {
    // Without a marker the key is free only when it holds none of the values we would overwrite.
    for (const std::string& key : {prog_id, join_key(prog_id, "DefaultIcon"), join_key(prog_id, "shell"),
                                   join_key(prog_id, "shell\\open")}) {
      // Tests presence, not content: even an empty default value blocks the takeover.
      if (read_association_value(registry, user, key, "")) {
        throw CommandError::settings_unavailable("Unmarked file association values cannot be overwritten");
      }
    }
  }

  auto when_enabled = [&](std::string data) -> std::optional<std::string> {
    // When disabled, each of these values is planned as absent, which the apply step carries out
    // as a deletion.
    return enabled ? std::optional<std::string>(std::move(data)) : std::nullopt;
  };

  AssociationPlan plan;
  // Wanted in both states, so the key stays recognisable as the application's own after disabling.
  // Coming first, it is written before the values it vouches for and undone after them.
  plan_registry_value(registry, plan, prog_id, kOwnerMarkerName, identity.identifier);
  plan_registry_value(registry, plan, prog_id, "", when_enabled(identity.product_name + " book"));
  plan_registry_value(registry, plan, join_key(prog_id, "DefaultIcon"), "", when_enabled(icon_value(identity)));
  // The default value of "shell" names the verb used on a double click.
  plan_registry_value(registry, plan, join_key(prog_id, "shell"), "", when_enabled("open"));
  plan_registry_value(registry, plan, join_key(prog_id, "shell\\open"), "", when_enabled(open_verb_text(identity)));
  plan_registry_value(registry, plan, command_key, "", when_enabled(open_command(identity)));

  for (const auto& row : load_association_catalog()) {
    // Read before anything is written, so the deletions planned below cannot affect the answer.
    const bool own_legacy = is_own_legacy_class(registry, user, identity, row.legacy_class);
    const std::string backup_name = row.legacy_class + "_backup";
    for (const auto& ext : row.extensions) {
      const std::string ext_key = "." + ext;
      // The ProgID is the value's name and its data is empty. For "epub" the key is
      // .epub\OpenWithProgids, which offers the application as a choice without changing the
      // extension's default handler.
      plan_registry_value(registry, plan, join_key(ext_key, "OpenWithProgids"), prog_id, when_enabled(""));
      if (!own_legacy) continue;
      const auto backup = read_association_value(registry, user, ext_key, backup_name);
      const auto current_default = read_association_value(registry, user, ext_key, "");
      // If the default names anything else, another handler has been chosen since and stays.
      if (current_default == row.legacy_class) {
        // Give the extension back the handler our old installer displaced, when it saved a usable one.
        std::optional<std::string> restored;
        // With legacy class OldBook, a backup of Reader.1 becomes the default again. A missing or
        // empty backup, or OldBook itself, leaves nothing usable, so the default is deleted.
        if (backup && !backup->empty() && *backup != row.legacy_class) restored = backup;
        plan_registry_value(registry, plan, ext_key, "", std::move(restored));
      }
      // Planned whether or not the default was restored, as the backup has no use once the legacy
      // class is retired.
      plan_registry_value(registry, plan, ext_key, backup_name, std::nullopt);
    }
    if (own_legacy) {
      // The class is emptied only after its extensions have been moved off it. Just the default
      // values go; the keys remain.
      for (const char* sub : {"shell\\open\\command", "shell\\open", "shell", "DefaultIcon"}) {
        plan_registry_value(registry, plan, join_key(row.legacy_class, sub), "", std::nullopt);
      }
      plan_registry_value(registry, plan, row.legacy_class, "", std::nullopt);
    }
  }
  return plan;
}

}  // namespace qm::desktop
