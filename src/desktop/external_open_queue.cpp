/*
 * Holds paths of files opened from outside until they are taken, under a policy that decides
 * whether they are kept and announced. Paths, policy and epoch change together under one lock. A
 * take hands out the paths with the current epoch, and a later import presents that epoch to show
 * that its request still stands.
 */
#include "desktop/external_open_queue.h"

#include "core/command_error.h"
#include "core/launch_arguments.h"
#include "core/log.h"
#include "core/uuid.h"
#include "json/encode.h"

namespace qm::desktop {

ExternalOpenQueue::ExternalOpenQueue(std::vector<std::string> startup_paths)
    : state(ExternalOpenFields{new_uuid_v4(), std::move(startup_paths), ExternalFilePolicy::NotLoaded}) {}

std::string encode_external_open_take(const ExternalOpenTake& take) { return json::encode_json_text(take); }

void on_second_instance(ExternalOpenHost& host, ExternalOpenQueue& queue, const std::vector<std::string>& arguments,
                        const std::optional<std::filesystem::path>& working_dir) {
  // Offered before the queue is consulted, so a deep link does not depend on the file policy.
  host.offer_deep_link(arguments);
  // The program path comes first.
  std::vector<std::string> candidates = book_paths_from_launch_arguments(
      arguments.empty() ? std::span<const std::string>() : std::span(arguments).subspan(1), working_dir);
  bool announce = false;
  try {
    queue.state.with([&](ExternalOpenFields& f) {
      // While the policy is NotLoaded the paths are queued without an announcement; Refusing drops
      // them.
      if (candidates.empty() || f.policy == ExternalFilePolicy::Refusing) return;
      for (auto& c : candidates) f.paths.push_back(std::move(c));
      announce = f.policy == ExternalFilePolicy::Accepting;
    });
  } catch (const CommandError& e) {
    log::error(kExternalOpenLogTarget, "Accepting external files failed: {}", e.display());
    return;
  }
  // Acted on after the lock is released, so the host calls do not run while the queue is held.
  if (!announce) return;
  // The files stay queued whatever happens to the window or the event; the next take finds them.
  try {
    host.bring_main_window_forward();
  } catch (...) {
  }
  try {
    host.emit_external_open_request();
  } catch (...) {
  }
}

ExternalOpenTake take_external_open_files(ExternalOpenQueue& queue) {
  return queue.state.with([](ExternalOpenFields& f) {
    if (f.policy == ExternalFilePolicy::NotLoaded) {
      throw CommandError::settings_unavailable("External file policy has not loaded");
    }
    // The epoch is copied because the queue goes on using it; the paths are moved, and the clear
    // makes the queue definitely empty afterwards.
    ExternalOpenTake take{f.epoch, std::move(f.paths)};
    f.paths.clear();
    return take;
  });
}

bool is_current_external_open(ExternalOpenQueue& queue, std::string_view epoch) {
  return queue.state.with([&](const ExternalOpenFields& f) {
    return f.policy == ExternalFilePolicy::Accepting && f.epoch == epoch;
  });
}

void check_external_open_admission(ExternalOpenQueue& queue, const std::optional<std::string>& epoch) {
  // A request without an epoch is admitted without a check.
  if (epoch && !is_current_external_open(queue, *epoch)) {
    throw CommandError::ui_unavailable("External file request was revoked before native import admission");
  }
}

void set_external_file_policy(ExternalOpenFields& fields, bool enabled, bool withdraw) {
  const auto wanted = enabled ? ExternalFilePolicy::Accepting : ExternalFilePolicy::Refusing;
  // Setting the same policy again keeps the epoch, so files already taken stay valid; a real
  // change revokes them.
  if (fields.policy != wanted) {
    fields.epoch = new_uuid_v4();
    fields.policy = wanted;
  }
  if (!enabled) fields.paths.clear();
  // Withdrawing empties the queue and revokes earlier takes even if the policy stays Accepting.
  if (withdraw) {
    fields.paths.clear();
    fields.epoch = new_uuid_v4();
  }
}

}  // namespace qm::desktop
