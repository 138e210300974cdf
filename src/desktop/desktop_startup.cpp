/*
 * Wraps a settings write in a change of the start-at-login registration that can be undone. The
 * three public writes differ only in the file-association function they hand as a callback to
 * sync_startup_then, which compares, changes, reads back, runs the callback and compensates on
 * failure. Manager errors are turned into CommandError on the way, and that is the type whose
 * arrival starts the compensation.
 */
#include "desktop/desktop_startup.h"

#include "core/command_error.h"
#include "core/log.h"

namespace qm::desktop {
namespace {

constexpr std::string_view kNotRetained = "Startup registration did not retain the requested state";

}  // namespace

bool read_startup_registration(StartupManager& manager) {
  try {
    return manager.is_enabled();
  } catch (const StartupManagerError& e) {
    throw CommandError::settings_unavailable(fmt::format("Reading startup registration: {}", e.what()));
  }
}

void change_startup_registration(StartupManager& manager, bool enabled) {
  try {
    if (enabled) {
      manager.enable();
    } else {
      manager.disable();
    }
  } catch (const StartupManagerError& e) {
    throw CommandError::settings_unavailable(fmt::format("Changing startup registration: {}", e.what()));
  }
}

bool desktop_startup_enabled(StartupManager& manager) { return read_startup_registration(manager); }

void sync_startup_then(StartupManager& manager, bool desired, const std::function<void()>& file_association_sync) {
  // Read outside the try block: if the current state is unknown there is nothing to restore, so
  // the error leaves before anything has changed.
  const bool before = read_startup_registration(manager);
  // Nothing is changed on this path, so a failing callback needs no compensation and its error
  // passes straight through.
  if (before == desired) {
    file_association_sync();
    return;
  }
  std::optional<CommandError> first;
  try {
    change_startup_registration(manager, desired);
    // A manager call that returns normally is not taken as proof. With before false and desired
    // true, enable() may return while is_enabled() still says false; the throw then leads to the
    // compensation below, and the callback with its database write never runs.
    if (read_startup_registration(manager) != desired) throw CommandError::settings_unavailable(std::string(kNotRetained));
    file_association_sync();
    return;
  } catch (const CommandError& e) {
    first = e;
  }

  std::optional<CommandError> compensation;
  try {
    // Reached also when the change itself threw, since the registration may differ from before
    // even then. The result is read back by the same rule as the change.
    change_startup_registration(manager, before);
    if (read_startup_registration(manager) != before) throw CommandError::settings_unavailable(std::string(kNotRetained));
  } catch (const CommandError& e) {
    compensation = e;
  }
  // With the registration restored, the caller sees the original failure as if no change had been
  // tried.
  if (!compensation) throw *first;
  log::error(kDesktopStartupLogTarget, "Startup registration compensation failed: {}; original failure: {}",
             compensation->display(), first->display());
  throw CommandError::settings_unavailable(fmt::format("Startup setting failed ({}); OS rollback also failed ({}); query actual state before retrying",
                                first->display(), compensation->display()));
}

void set_kv_with_startup_sync(StartupManager& manager, AssociationEnvironment& env, ExternalOpenQueue& queue,
                              bool desired_launch_at_login, bool desired_file_associations, bool removed,
                              const DatabaseWrite& write) {
  sync_startup_then(manager, desired_launch_at_login, [&] {
    sync_file_associations_for_set_kv(env, queue, desired_file_associations, removed, write);
  });
}

void replace_kv_prefix_with_startup_sync(StartupManager& manager, AssociationEnvironment& env,
                                         ExternalOpenQueue& queue, bool desired_launch_at_login,
                                         bool desired_file_associations, bool removed, const DatabaseWrite& write) {
  sync_startup_then(manager, desired_launch_at_login, [&] {
    sync_file_associations_for_prefix_replace(env, queue, desired_file_associations, removed, write);
  });
}

void wipe_all_data_with_startup_sync(StartupManager& manager, AssociationEnvironment& env, ExternalOpenQueue& queue,
                                     bool desired_launch_at_login, bool desired_file_associations, bool removed,
                                     const DatabaseWrite& write) {
  sync_startup_then(manager, desired_launch_at_login, [&] {
    sync_file_associations_for_wipe(env, queue, desired_file_associations, removed, write);
  });
}

}  // namespace qm::desktop
