// Row choices of a restore review: for each row that differs between the staged backup and the live
// library, whether the restore takes the backup's version ("source"), keeps the live one ("target"), or
// has no decision yet. "backup_import_choose_rows" sends them in batches of 1 to 100 edits made against
// the decision revision its author last saw; a batch is stored whole or not at all, in one transaction of
// "event-plan.sqlite", and every batch that changes a choice renews the revision, which makes every view
// (and every structural check) built on the old one stale.
//
// set_backup_row_choices checks the task out of the registry for the one call and parks it again; it
// never takes `Db`. Failures are thrown as CommandError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_tasks.h"
#include "json/record.h"

namespace qm::restore {

enum class RowChoice : std::uint8_t { source, target, clear };

constexpr auto describe_enum(json::EnumTag<RowChoice>) {
  return json::enum_names<RowChoice>({"source", "target", "clear"});
}

struct RowChoiceEdit {
  std::string table;
  std::int64_t entry_id = 0;  // row_matches.entry_id
  RowChoice choice = RowChoice::clear;
  friend bool operator==(const RowChoiceEdit&, const RowChoiceEdit&) = default;
};

struct RowChoiceRequest {
  std::string expected_revision;
  std::vector<RowChoiceEdit> edits;
  friend bool operator==(const RowChoiceRequest&, const RowChoiceRequest&) = default;
};

struct RowChoiceResult {
  std::string revision;       // the current revision after the request
  std::uint64_t changed = 0;  // entries whose stored choice the request changed
  friend bool operator==(const RowChoiceResult&, const RowChoiceResult&) = default;
};

constexpr auto describe_record(json::RecordTag<RowChoiceEdit>) {
  using namespace qm::json;
  return record<RowChoiceEdit>("RowChoiceEdit", Unknown::refuse, member("table", &RowChoiceEdit::table),
                               member("entryId", &RowChoiceEdit::entry_id), member("choice", &RowChoiceEdit::choice));
}
constexpr auto describe_record(json::RecordTag<RowChoiceRequest>) {
  using namespace qm::json;
  return record<RowChoiceRequest>("RowChoiceRequest", Unknown::refuse,
                                  member("expectedRevision", &RowChoiceRequest::expected_revision),
                                  member("edits", &RowChoiceRequest::edits));
}
constexpr auto describe_record(json::RecordTag<RowChoiceResult>) {
  using namespace qm::json;
  return record<RowChoiceResult>("RowChoiceResult", Unknown::ignore, member("revision", &RowChoiceResult::revision),
                                 member("changed", &RowChoiceResult::changed));
}

// The largest entry id and row cursor the review accepts: 2^53 - 1, which the page holds exactly.
inline constexpr std::int64_t kMaxReviewEntryId = 9007199254740991;

// Stores the request's choices for the planned task `task`, and answers the current revision with the
// number of changed entries. Refuses, storing nothing: "backup/invalid-archive" "Invalid backup row
// decision" (0 or over 100 edits, an expectedRevision that is no UUID, a table over 256 bytes or outside
// the plan, an entry id outside 1 to 2^53 - 1 or repeated, no such entry, an entry that takes no choice),
// "backup/changed" "Backup row choices changed after review" (another current revision), "backup/cancelled",
// the checkout's and the park's errors, and the side database's errors.
RowChoiceResult set_backup_row_choices(backup::BackupTaskRef task, const RowChoiceRequest& request);

}  // namespace qm::restore
