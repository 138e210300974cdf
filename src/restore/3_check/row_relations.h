// The relation checks of a finished row candidate: the references the live database keeps but a
// candidate built with foreign keys off and triggers dropped may break — rows whose parent is gone,
// messages without their conversation, redirect and alias chains, a virtual book registry that is
// malformed or binds a book invalidly. A virtual book without a binding is no problem: the binding is a
// local entry that never travels, so every device that received the book from another holds it so, and
// a restore keeps it as the library held it. Each problem is one issue in the caller's RowIssueSink, naming the row's
// row_matches entry where the plan has one, so the review can show it beside that row.
//
// Run by the structural check and by the apply on their own candidate, on the thread that holds it and
// inside the caller's transaction on "event-plan.sqlite" (which the caller rolls back on an error).
// The probe runs once per reported row and per registry member; the candidate's progress handler may
// interrupt any of the queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "backup/capture_checkpoint.h"
#include "core/sqlite.h"
#include "restore/base/planned_restore.h"
#include "restore/3_check/row_candidate.h"

namespace qm::restore {

// The plugin-side members of one registry entry, as the member walk reads them: each absent when the
// member is missing or of another JSON type (`key_type` is the JSON type name of "key").
struct VirtualBindingMembers {
  std::optional<std::string_view> plugin_id;
  std::optional<std::string_view> provider_id;
  std::optional<std::string_view> key_type;
};
// A binding is valid with a plugin id by the plugin id rule, a provider id of at most 4096 bytes that
// is not blank after trimming white space and holds no NUL, and a "key" of JSON type text.
bool is_valid_virtual_binding(const VirtualBindingMembers& binding);

// Every check in order: foreign keys, messages without conversation, redirect chains, alias chains, the
// virtual book registry. Stops at the first error; issues are not errors.
void check_backup_row_relations(PlannedRestore& planned, sql::Connection& candidate, const backup::Checkpoint& probe,
                                RowIssueSink& sink);

// Runs `query` (one column: a rowid of `table`) on the candidate and records one issue of `kind` per row.
void check_relation_query(PlannedRestore& planned, sql::Connection& candidate, std::string_view table,
                          std::string_view kind, std::string_view related_table, std::string_view query,
                          const backup::Checkpoint& probe, RowIssueSink& sink);

// The registry checks: a malformed registry, or its first invalid member, is one issue on the registry
// row.
void check_virtual_book_relations(PlannedRestore& planned, sql::Connection& candidate,
                                  const backup::Checkpoint& probe, RowIssueSink& sink);

// The row_matches entry of the candidate row `rowid` of `table`: none for a table without a primary key
// or a row the plan does not know. Throws "backup/incomplete" "Unknown candidate reference table" (a
// table outside the plan), "internal" "Missing candidate issue row", "db/error" "backup row has a null
// primary identity".
std::optional<std::int64_t> lookup_candidate_rows(PlannedRestore& planned, sql::Connection& candidate,
                                                  std::string_view table, std::int64_t rowid);

}  // namespace qm::restore
