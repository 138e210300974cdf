// The plugin programs of a restore: for every plugin known on either side, the candidate program trees
// (their manifest, entry module and whether it is among the tree's files), the counts of its stored data
// on both sides and whether this installation ships it; and the check that turns the reader's program
// and data choice per plugin into the SelectedProgram list that program staging and the apply consume.
//
// Every call builds its reviews afresh from the staged backup, the live database and the live files,
// bracketed by the target check and the staged member verification, so a tree that changed after
// planning no longer matches the reference the reader chose. Only reads; runs on the blocking pool inside
// a checked-out backup task, with the live connection the caller holds for the whole call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "json/record.h"
#include "restore/planned_restore.h"
#include "restore/restore_requests.h"

namespace qm::restore {

// The stored data of one plugin on one side.
struct ProgramStorageData {
  std::optional<std::uint64_t> schema;  // "quire-mark-plugin-host.schema.<id>", 1 to 2^53 - 1
  std::uint64_t kv_rows = 0;
  std::uint64_t documents = 0;
  friend bool operator==(const ProgramStorageData&, const ProgramStorageData&) = default;
};
constexpr auto describe_record(json::RecordTag<ProgramStorageData>) {
  using namespace qm::json;
  return record<ProgramStorageData>("ProgramStorageData", Unknown::refuse,
                                    member("kvRows", &ProgramStorageData::kv_rows),
                                    member("documents", &ProgramStorageData::documents),
                                    member("schema", &ProgramStorageData::schema));
}

// One program tree on one side.
struct ProgramCandidate {
  Side side = Side::source;
  std::string root;
  std::string sha256;
  std::string manifest;  // the whole "manifest.json" text
  std::string main;      // the entry module the manifest names ("main.js" by default)
  bool main_present = false;
  friend bool operator==(const ProgramCandidate&, const ProgramCandidate&) = default;
};
constexpr auto describe_record(json::RecordTag<ProgramCandidate>) {
  using namespace qm::json;
  using C = ProgramCandidate;
  return record<C>("ProgramCandidate", Unknown::refuse, member("side", &C::side), member("root", &C::root),
                   member("sha256", &C::sha256), member("manifest", &C::manifest), member("main", &C::main),
                   member("mainPresent", &C::main_present));
}

// Everything known about one plugin.
struct ProgramReview {
  std::string id;
  bool builtin = false;  // this installation ships it ("bundled-plugins/<id>" on the target side)
  std::vector<ProgramCandidate> candidates;  // in program tree order, source before target per root
  ProgramStorageData source_data;
  ProgramStorageData target_data;
  friend bool operator==(const ProgramReview&, const ProgramReview&) = default;
};
constexpr auto describe_record(json::RecordTag<ProgramReview>) {
  using namespace qm::json;
  using R = ProgramReview;
  return record<R>("ProgramReview", Unknown::refuse, member("id", &R::id), member("builtin", &R::builtin),
                   member("candidates", &R::candidates), member("sourceData", &R::source_data),
                   member("targetData", &R::target_data));
}

// One accepted choice.
struct SelectedProgram {
  std::string id;
  ProgramStorageData storage;              // the counts of the chosen data side
  std::optional<ProgramRef> program;       // none for a data-only choice
  std::optional<std::string> destination;  // the root the program occupies after the restore
  Side data = Side::source;
  friend bool operator==(const SelectedProgram&, const SelectedProgram&) = default;
};

// Most plugins one review holds, and the manifest bytes it reads in all and per manifest.
inline constexpr std::size_t kMaxRestorePlugins = 10'000;
inline constexpr std::uint64_t kMaxReviewManifestBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxPluginManifestBytes = 1024 * 1024;

// The review procedure, with `checkpoint` per catalog row and per tree side. Refusals ("backup/incomplete"
// unless said): "missing program manifest", "plugin review manifests exceed limit", "plugin manifest
// exceeds limit", "backup/changed" "plugin manifest changed during planning", "plugin manifest is not
// UTF-8", "internal" with the parser's text, "invalid or excessive plugin restore owners", "plugin data
// key exceeds restore limit", "invalid plugin KV owner", "invalid plugin storage version"; the target
// check's and member verification's errors; database errors. Reviews come in plugin id order.
std::vector<ProgramReview> build_program_reviews(PlannedRestore& planned, sql::Connection& target,
                                                 const std::filesystem::path& data_dir,
                                                 const backup::Checkpoint& checkpoint);

// The selection check over fresh reviews: "every plugin requires an explicit program and data choice",
// "backup/changed" "selected program no longer matches its tree", "current bundled plugin code must be
// retained", "selected plugin entry module is missing". The checkpoint runs per plugin.
std::vector<SelectedProgram> check_program_choices(const std::vector<ProgramReview>& reviews,
                                                   const ProgramChoices& choices, const backup::Checkpoint& checkpoint);

// The review as the apply's program selection reads it (its restore progress as the checkpoint).
std::vector<ProgramReview> select_backup_programs(PlannedRestore& planned, sql::Connection& target,
                                                  const std::filesystem::path& data_dir,
                                                  const backup::Checkpoint& checkpoint);

// The review and the selection check of the restore request's programs, for the apply.
std::vector<SelectedProgram> restore_backup_programs(PlannedRestore& planned, sql::Connection& target,
                                                     const std::filesystem::path& data_dir,
                                                     const ProgramChoices& choices,
                                                     const backup::Checkpoint& checkpoint);

// The same for program staging, whose only checkpoint is the cancel flag ("backup/cancelled" "Backup
// task cancelled").
std::vector<SelectedProgram> prepare_selected_programs(PlannedRestore& planned, sql::Connection& target,
                                                       const std::filesystem::path& data_dir,
                                                       const ProgramChoices& choices,
                                                       const backup::BackupTaskControl& cancel);

}  // namespace qm::restore
