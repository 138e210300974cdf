/*
 * Carries out a file-association plan in the per-user registry as one unit with the step that
 * caused it. A synchronisation settles the executable and identity, refuses or plans, and only
 * then writes, so the caller's commit step runs after the registry already holds the planned
 * values. If a registry change or the commit reports a command error, the touched values are put
 * back from last to first and an error is thrown. The entry points at the end differ only in the
 * commit they pass in, which is where the external-open queue gets its new policy.
 */
#include "desktop/file_association_apply.h"

#include <system_error>

#include "core/command_error.h"
#include "core/log.h"
#include "core/utf8.h"

namespace qm::desktop {
namespace {


std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::filesystem::path current_executable_path() {
  std::error_code ec;
  // The error_code overload keeps a failed read from throwing filesystem_error, so callers get the
  // mapped error.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw map_io_error(ec);
  return path;
}

void verify_association_unchanged(Registry& registry, const AssociationChange& change,
                                  const std::optional<std::string>& expected) {
  // Absent and empty are different here: nullopt matches only a missing key or value, while ""
  // matches a value that exists with empty data.
  const auto current = read_association_value(registry, RegistryRoot::CurrentUser, change.key, change.value_name);
  if (current == expected) return;
  throw CommandError::settings_unavailable(fmt::format("File association changed unexpectedly: {} / {}",
                                                      change.key, change.value_name));
}

void set_file_association_registry_value(Registry& registry, std::string_view key, std::string_view value_name,
                                         const std::optional<std::string>& data) {
  const std::string full = std::string(kClassesPrefix) + std::string(key);
  try {
    if (data) {
      registry.set_value(RegistryRoot::CurrentUser, full, value_name, RegistryValue::text(*data));
    } else {
      registry.delete_value(RegistryRoot::CurrentUser, full, value_name);
    }
  } catch (const RegistryFailure& e) {
    // The translation matters to apply_file_associations, whose handlers catch CommandError and
    // start compensation from it.
    throw CommandError::settings_unavailable(fmt::format("Writing file association: {}", e.what()));
  }
}

void apply_file_associations(Registry& registry, ShellNotifier& notifier, const AssociationPlan& plan,
                             const CommitStep& commit) {
  // Number of leading plan entries that compensation must look at, not the number that succeeded.
  // If entry 1 fails its first check, this is 1 and only entry 0 is revisited; if entry 1 fails
  // while being written, it is 2.
  std::size_t applied = 0;
  std::optional<CommandError> failure;
  for (std::size_t k = 0; k < plan.size() && !failure; ++k) {
    const auto& change = plan[k];
    try {
      // The value may have changed since planning. Stopping here leaves entry k untouched, so it
      // stays out of compensation.
      verify_association_unchanged(registry, change, change.previous);
    } catch (const CommandError& e) {
      applied = k;
      failure = e;
      break;
    }
    try {
      set_file_association_registry_value(registry, change.key, change.value_name, change.desired);
      // Reading back turns a write that reported success but did not stick into a failure.
      verify_association_unchanged(registry, change, change.desired);
    } catch (const CommandError& e) {
      // The write may have happened even when it reported failure; compensation looks at it.
      applied = k + 1;
      failure = e;
    }
  }
  if (!failure) {
    // An empty plan leaves the shell nothing to reload, yet the commit below still runs.
    if (!plan.empty()) notifier.notify_associations_changed();
    try {
      commit();
      return;
    } catch (const CommandError& e) {
      applied = plan.size();
      failure = e;
    }
  }

  std::vector<std::string> compensation_failures;
  // Testing before decrementing lets the unsigned index reach 0 and stop: 2 visits entries 1 and
  // 0, and 0 visits none.
  for (std::size_t i = applied; i-- > 0;) {
    const auto& change = plan[i];
    try {
      const auto current =
          read_association_value(registry, RegistryRoot::CurrentUser, change.key, change.value_name);
      // The write never took effect, or the old value is already back.
      if (current == change.previous) continue;
      if (current != change.desired) {
        // Someone else wrote this value after us; theirs wins.
        compensation_failures.push_back(
            CommandError::settings_unavailable("External registry edit prevents compensation").display());
        continue;
      }
      set_file_association_registry_value(registry, change.key, change.value_name, change.previous);
      verify_association_unchanged(registry, change, change.previous);
    } catch (const CommandError& e) {
      // Recorded rather than thrown, so one value that cannot be restored does not keep the
      // earlier ones from being tried.
      compensation_failures.push_back(e.display());
    }
  }
  // The shell may already have been told about the new values, so it is told again once they are
  // undone.
  if (applied > 0) notifier.notify_associations_changed();
  // After a complete restoration the caller sees the original error unchanged.
  if (compensation_failures.empty()) throw *failure;
  auto combined = CommandError::settings_unavailable(fmt::format("File association update failed ({}); compensation failed: {}",
                                                                failure->display(), join(compensation_failures, "; ")));
  log::error(kFileAssociationsLogTarget, "{}", combined.display());
  throw combined;
}

void sync_file_associations(AssociationEnvironment& env, bool enabled, const CommitStep& commit) {
  std::filesystem::path exe;
  try {
    exe = env.executable_path();
  } catch (const std::system_error& e) {
    // Only a system error needs mapping; a CommandError from the callback passes through as it is.
    throw map_io_error(e.code());
  }
  const std::string exe_text = exe.native();
  // A native path on Linux is plain bytes and need not be UTF-8.
  if (!is_valid_utf8(exe_text)) throw CommandError::settings_unavailable("Executable path is not Unicode");
  // The default name replaces only an absent one; an empty configured name is passed on and
  // refused.
  const auto identity = validate_file_association(
      env.identifier, env.product_name.value_or(std::string(kDefaultProductName)), exe_text);
  // This check and the planning below come before the first write, so a refusal leaves the
  // registry as it was and the commit is not run.
  check_machine_wide_association(env.registry, identity);
  const auto plan = plan_file_associations(env.registry, identity, enabled);
  apply_file_associations(env.registry, env.notifier, plan, commit);
}

void commit_write_with_queue(ExternalOpenQueue& queue, bool enabled, bool removed, const DatabaseWrite& write) {
  // One hold of the queue's lock covers the write and the policy update, so no reader sees the policy
  // or epoch of a write that was rolled back.
  queue.state.with([&](ExternalOpenFields& fields) {
    // The write goes first: if it throws, the policy update is skipped and the error reaches
    // apply_file_associations, which undoes the registry changes.
    write();
    set_external_file_policy(fields, enabled, removed);
  });
}

void commit_queue_policy(ExternalOpenQueue& queue, bool enabled) {
  queue.state.with([&](ExternalOpenFields& fields) { set_external_file_policy(fields, enabled, false); });
}

void sync_file_associations_for_set_kv(AssociationEnvironment& env, ExternalOpenQueue& queue, bool enabled,
                                       bool removed, const DatabaseWrite& kv_write) {
  // Capturing by reference works because the commit runs before sync_file_associations returns.
  sync_file_associations(env, enabled, [&] { commit_write_with_queue(queue, enabled, removed, kv_write); });
}

void sync_file_associations_for_prefix_replace(AssociationEnvironment& env, ExternalOpenQueue& queue, bool enabled,
                                               bool removed, const DatabaseWrite& prefix_replace) {
  sync_file_associations(env, enabled, [&] { commit_write_with_queue(queue, enabled, removed, prefix_replace); });
}

void sync_file_associations_for_wipe(AssociationEnvironment& env, ExternalOpenQueue& queue, bool enabled,
                                     bool removed, const DatabaseWrite& wipe) {
  sync_file_associations(env, enabled, [&] { commit_write_with_queue(queue, enabled, removed, wipe); });
}

void sync_file_associations_at_startup(AssociationEnvironment& env, ExternalOpenQueue& queue, bool enabled) {
  // If planning or a registry write fails, this commit is not reached and the queue keeps the
  // policy it had.
  sync_file_associations(env, enabled, [&] { commit_queue_policy(queue, enabled); });
}

}  // namespace qm::desktop
