// Applying a file-association plan and tying it to the write that caused it. The apply writes each
// planned value with a check before and after, notifies the shell once, runs the caller's commit step
// (the settings database write with the external-open queue update, or at start-up the queue update
// alone) and, when anything fails, puts back every value it touched in reverse order unless someone
// else changed it meanwhile. Callers serialise synchronisations: the three settings writes hold `Db`
// for the whole call (lock order `Db`, then the queue, which the commit step holds only around the
// database write and the policy update).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/external_open_queue.h"
#include "desktop/file_association_plan.h"
#include "desktop/registry.h"
#include "desktop/shell_notification.h"

namespace qm::desktop {

inline constexpr std::string_view kFileAssociationsLogTarget = "quire_mark_desktop_lib::file_associations::registry";

// Runs once after the forward writes; throws CommandError on failure.
using CommitStep = std::function<void()>;
// The settings store's database write, run on the connection of the guard the caller holds (the
// key-value write, the prefix replacement or the data wipe); throws CommandError. Supplied by the
// settings store, which owns the SQL.
using DatabaseWrite = std::function<void()>;

// What a synchronisation needs of the platform and the configuration. References must outlive the call.
struct AssociationEnvironment {
  Registry& registry;
  ShellNotifier& notifier;
  // The running executable; a system failure throws (std::system_error or a mapped CommandError).
  std::function<std::filesystem::path()> executable_path;
  std::string identifier;                   // the configuration's identifier
  std::optional<std::string> product_name;  // the configuration's product name
};

// The path of the running program from /proc/self/exe.
std::filesystem::path current_executable_path();

// The user's value of change.key/change.value_name must equal `expected`, else "settings/unavailable"
// "File association changed unexpectedly: {key} / {value name}"; read errors pass through.
void verify_association_unchanged(Registry& registry, const AssociationChange& change,
                                  const std::optional<std::string>& expected);
// Writes the data as REG_SZ (creating the key) or deletes the value (absent key or value is success).
// Failure: "settings/unavailable" "Writing file association: " + the store's error text.
void set_file_association_registry_value(Registry& registry, std::string_view key, std::string_view value_name,
                                         const std::optional<std::string>& data);

void apply_file_associations(Registry& registry, ShellNotifier& notifier, const AssociationPlan& plan,
                             const CommitStep& commit);

// Identity, machine-wide check, plan, apply with `commit`. Nothing is written before the plan is complete.
void sync_file_associations(AssociationEnvironment& env, bool enabled, const CommitStep& commit);

// The commit step of the settings writes: under the queue's lock, the database write and then the
// policy update (`removed`: the write leaves no general-settings value, which withdraws the grant).
void commit_write_with_queue(ExternalOpenQueue& queue, bool enabled, bool removed, const DatabaseWrite& write);
// The start-up commit step: the policy update alone, never withdrawing.
void commit_queue_policy(ExternalOpenQueue& queue, bool enabled);

// The four synchronisation points. The first three differ only in the database write they commit.
void sync_file_associations_for_set_kv(AssociationEnvironment& env, ExternalOpenQueue& queue, bool enabled,
                                       bool removed, const DatabaseWrite& kv_write);
void sync_file_associations_for_prefix_replace(AssociationEnvironment& env, ExternalOpenQueue& queue, bool enabled,
                                               bool removed, const DatabaseWrite& prefix_replace);
void sync_file_associations_for_wipe(AssociationEnvironment& env, ExternalOpenQueue& queue, bool enabled,
                                     bool removed, const DatabaseWrite& wipe);
void sync_file_associations_at_startup(AssociationEnvironment& env, ExternalOpenQueue& queue, bool enabled);

}  // namespace qm::desktop
