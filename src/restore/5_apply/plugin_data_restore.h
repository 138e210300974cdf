// The plugin data half of a restore's apply: for every selected plugin, in selection order, the data the
// reader chose replaces the live data (the staged program's migrated snapshot when there is one, else the
// backup's rows when the data side is the backup's) or the live data stays; then a plugin restored
// without a program is switched off in "quire-mark-plugins-enabled", a staged book grant is written into
// "quire-mark-plugins-book-access", and the selected program's schema version is stamped under
// "quire-mark-plugin-host.schema.<id>". The plugin's two scheduler records are never deleted nor
// written: they describe this device's runs, not the data.
//
// Rows of the backup are copied as the SQLite values they are stored as (no JSON parsing of plugin
// data); the document statement is built from the staged table's own column list, each name quoted, so
// a column the live table lacks fails with SQLite's error rather than being dropped.
//
// Runs on the apply's blocking-pool thread inside its open write transaction on the live connection
// (the apply holds `Db`); opens no transaction of its own, so a failure is rolled back with the apply.
// The source connection is the planned restore's, used by this thread only.
#pragma once

#include <vector>

#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "restore/5_apply/apply_program_selection.h"
#include "restore/base/planned_restore.h"
#include "restore/base/requests.h"
#include "restore/1_plan/program_review.h"

namespace qm::restore {

// `results` are the request's programResults by plugin id; `schemas` is apply_program_selection's
// answer. The checkpoint (the apply's restore progress) runs once per plugin and once per copied
// key-value row or document. Failures, the first of which ends the step: "backup/incomplete" "Invalid
// restored plugin activation settings" (the enabled settings are not a JSON object), "backup/incomplete"
// "Invalid plugin book grants" (the book grants are not a JSON object), the checkpoint's
// "backup/cancelled", replace_plugin_documents' errors, and database errors of either connection.
void restore_plugin_data(PlannedRestore& planned, sql::Connection& live, const std::vector<SelectedProgram>& selected,
                         const ProgramResults& results, const ProgramSchemaMap& schemas,
                         const backup::Checkpoint& checkpoint);

}  // namespace qm::restore
