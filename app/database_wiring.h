// The database wiring: installs into the database the parts the domains define (db/domain_sql.h): the
// reading domain's bodies of qm_progress_compare and qm_fts_segment, the assistant's context source
// clock for migrations 36 and 37, and the library's book event indexes for the open. Runs once per
// process, on the main thread, before any database is opened: start-up calls it from
// default_desktop_seams(), the test and benchmark programs before their first test.
#pragma once

namespace qm::app {

// Idempotent; later calls do nothing.
void install_database_parts();

}  // namespace qm::app
