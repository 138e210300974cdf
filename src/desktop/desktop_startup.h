// Keeps the start-at-login registration in step with a settings write that touches the general
// settings: the registration changes first (when it differs) and is read back, then the file-association
// synchronisation runs, whose last step is the database write itself; if anything after the change
// fails, the registration is put back. Runs on the blocking pool inside the storage body of the command,
// which holds `Db` for the whole call, so writes, the data wipe and `desktop_startup_enabled` are
// serialised.
#pragma once

#include <functional>
#include <string_view>

#include "desktop/file_association_apply.h"
#include "desktop/startup_manager.h"

namespace qm::desktop {

inline constexpr std::string_view kDesktopStartupLogTarget = "quire_mark_desktop_lib::desktop_startup";

// "settings/unavailable" "Reading startup registration: " + the manager's text on failure.
bool read_startup_registration(StartupManager& manager);
// "settings/unavailable" "Changing startup registration: " + the manager's text on failure.
void change_startup_registration(StartupManager& manager, bool enabled);

// The body of "desktop_startup_enabled": the registration as the system will act on it (the stored
// preference is not consulted). The caller holds `Db`.
bool desktop_startup_enabled(StartupManager& manager);

// The generic synchronised write: `file_association_sync` runs the file-association synchronisation
// together with its database write (for example sync_file_associations_for_set_kv).
void sync_startup_then(StartupManager& manager, bool desired_launch_at_login,
                       const std::function<void()>& file_association_sync);

// The three synchronised writes, over the kind of database write (`write` is the settings store's
// key-value write, prefix replacement or data wipe on the connection the caller holds).
void set_kv_with_startup_sync(StartupManager& manager, AssociationEnvironment& env, ExternalOpenQueue& queue,
                              bool desired_launch_at_login, bool desired_file_associations, bool removed,
                              const DatabaseWrite& write);
void replace_kv_prefix_with_startup_sync(StartupManager& manager, AssociationEnvironment& env,
                                         ExternalOpenQueue& queue, bool desired_launch_at_login,
                                         bool desired_file_associations, bool removed, const DatabaseWrite& write);
void wipe_all_data_with_startup_sync(StartupManager& manager, AssociationEnvironment& env, ExternalOpenQueue& queue,
                                     bool desired_launch_at_login, bool desired_file_associations, bool removed,
                                     const DatabaseWrite& write);

}  // namespace qm::desktop
