// The program half of a restore's selection: before the apply touches any row it checks, for every
// plugin whose chosen program is an executable tree, that the page's staged result belongs to exactly
// those bytes (the reader's consent and book grant for a program from the backup, none for a live one)
// and that the plugin's data is brought to the program's schema by a staged migration when, and only
// when, it needs one. The answer is the schema version each selected program declares, which the plugin
// data restore stamps.
//
// Only validates; writes nothing. Runs on the apply's blocking-pool thread inside its transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "restore/base/planned_restore.h"
#include "restore/base/requests.h"
#include "restore/1_plan/program_review.h"

namespace qm::restore {

// Plugin id to the "schemaVersion" of its selected program's manifest, for every selected program.
using ProgramSchemaMap = std::map<std::string, std::uint64_t>;

// Longest book id a "book" grant may name, after trimming.
inline constexpr std::size_t kMaxGrantBookIdBytes = 512;

// Refusals, all "backup/incomplete": "Every selected executable program requires its staged result",
// "Selected program bytes need matching user consent, book grant and staged result", "Selected plugin book
// grant is invalid", "Program result is not bound to the selected bytes", "Invalid selected program
// manifest", "Invalid selected plugin schema", "Plugin data schema changed without a migration", "Staged
// plugin migration result is missing or mismatched"; the review's errors unchanged. The checkpoint runs
// per plugin (and inside the fresh review).
ProgramSchemaMap apply_program_selection(PlannedRestore& planned, sql::Connection& live,
                                         const std::filesystem::path& data_dir,
                                         const std::vector<SelectedProgram>& selected, const ProgramResults& results,
                                         const backup::Checkpoint& checkpoint);

}  // namespace qm::restore
