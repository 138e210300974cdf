#include "events/checkpoint_services.h"

#include <atomic>

#include "core/command_error.h"

namespace qm::events {

std::optional<CheckpointStart> NoCheckpointServices::latest_checkpoint_for_schema(sql::Connection&) {
  return std::nullopt;
}

void NoCheckpointServices::restore_from_checkpoint(sql::Connection&, const std::filesystem::path&,
                                                   const CheckpointStart&) {
  throw internal_error("checkpoint restore is not available in this build");
}

void NoCheckpointServices::discard_checkpoint(sql::Connection&, const std::filesystem::path&, const CheckpointStart&,
                                              blobs::BlobFileRemovals&) {
  throw internal_error("checkpoint discard is not available in this build");
}

std::uint64_t NoCheckpointServices::drop_checkpoints_after(sql::Connection&, const std::filesystem::path&, const Hlc&,
                                                           std::optional<std::int64_t>, blobs::BlobFileRemovals&) {
  return 0;
}

namespace {

// Written at start-up and read by store calls afterwards; the atomic shared_ptr keeps a late install
// from tearing a reader.
std::atomic<std::shared_ptr<CheckpointServices>>& installed() {
  // Never destroyed, like every state a pool thread may reach while the process exits.
  static auto* services = new std::atomic<std::shared_ptr<CheckpointServices>>;
  return *services;
}

}  // namespace

void install_checkpoint_services(std::shared_ptr<CheckpointServices> services) { installed().store(std::move(services)); }

CheckpointServices& installed_checkpoint_services() {
  static NoCheckpointServices* none = new NoCheckpointServices;  // never destroyed, as above
  // The installed object lives until it is replaced; installs happen before commands run.
  if (auto current = installed().load()) return *current;
  return *none;
}

}  // namespace qm::events
