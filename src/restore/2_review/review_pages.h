// The review pages of a planned restore, the answers of "backup_import_review": the summary of the row
// decisions, the issues of the last structural check, the event matches, the rows of one table, the
// fields of one row and one chunk of one field (restore/2_review/row_fields.h), and the file, program and
// credential entries. Every paged kind asks SQLite for limit + 1 rows and no more; the JSON pages also
// stop at 8 MiB of entry JSON text, so a reply stays bounded whatever the entries weigh. Reading a page
// never writes anything.
//
// run_backup_review checks the task out for the one call and parks it again whatever the page's outcome;
// it never takes `Db`. The cancel flag is seen before and after every page and, where a page can be
// long, per entry. Failures are thrown as CommandError.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup/backup_tasks.h"
#include "json/record.h"
#include "restore/base/planned_restore.h"
#include "restore/2_review/review_query.h"
#include "restore/2_review/row_fields.h"

namespace qm::restore {

struct RowDecisionState {
  std::string revision;
  std::uint64_t unresolved = 0;  // selectable differing rows without a choice
  std::uint64_t source = 0;
  std::uint64_t target = 0;
  friend bool operator==(const RowDecisionState&, const RowDecisionState&) = default;
};

struct RowIssue {
  std::int64_t id = 0;
  std::string kind;
  std::string table;
  std::optional<std::int64_t> entry_id;
  std::optional<std::string> related_table;
};
struct RowIssuePage {
  std::string revision;
  std::vector<RowIssue> entries;
  std::optional<std::int64_t> next_after;
};

struct EventMatchPageEntry {
  std::string source_id;
  std::string_view kind;  // the EventMatchKind name
  std::string source_digest;
  std::optional<std::string> id_target_digest;
  std::optional<std::string> clock_target_id;
  std::optional<std::string> clock_target_digest;
};
struct EventMatchPage {
  std::vector<EventMatchPageEntry> entries;
  std::optional<std::string> next_after;
};

struct RowEntry {
  std::int64_t entry_id = 0;
  std::string_view policy;  // the RowPolicy name
  std::string_view kind;    // "sourceOnly", "targetOnly", "same" or "different"
  std::optional<std::string> source_digest;
  std::optional<std::string> target_digest;
  bool generated_only = false;  // equal content digests, full digests that differ or exist on one side only
  bool selectable = false;
  std::optional<std::string> selection;
};
struct RowPage {
  std::vector<RowEntry> entries;
  std::optional<std::int64_t> next_after;
  std::string decision_revision;
};

// One page of JSON entries: file match objects, or the stored program and credential entries.
template <ReviewTextPage K>
struct JsonPage {
  std::vector<nlohmann::json> entries;
  std::optional<std::string> next_after;
};
using FilesPage = JsonPage<ReviewTextPage::files>;
using ProgramsPage = JsonPage<ReviewTextPage::programs>;
using CredentialsPage = JsonPage<ReviewTextPage::credentials>;

using ReviewPage = std::variant<RowDecisionState, RowIssuePage, EventMatchPage, RowPage, RowFieldsPage, RowFieldPage,
                                FilesPage, ProgramsPage, CredentialsPage>;

constexpr auto describe_record(json::RecordTag<RowDecisionState>) {
  using namespace qm::json;
  using P = RowDecisionState;
  return record<P>("", Unknown::ignore, member("revision", &P::revision), member("unresolved", &P::unresolved),
                   member("source", &P::source), member("target", &P::target));
}
constexpr auto describe_record(json::RecordTag<RowIssue>) {
  using namespace qm::json;
  return record<RowIssue>("", Unknown::ignore, member("id", &RowIssue::id), member("kind", &RowIssue::kind),
                          member("table", &RowIssue::table), member("entryId", &RowIssue::entry_id),
                          member("relatedTable", &RowIssue::related_table));
}
constexpr auto describe_record(json::RecordTag<RowIssuePage>) {
  using namespace qm::json;
  return record<RowIssuePage>("", Unknown::ignore, member("revision", &RowIssuePage::revision),
                              member("entries", &RowIssuePage::entries), member("nextAfter", &RowIssuePage::next_after));
}
constexpr auto describe_record(json::RecordTag<EventMatchPageEntry>) {
  using namespace qm::json;
  using E = EventMatchPageEntry;
  return record<E>("", Unknown::ignore, member("sourceId", &E::source_id), member("kind", &E::kind),
                   member("sourceDigest", &E::source_digest), member("idTargetDigest", &E::id_target_digest),
                   member("clockTargetId", &E::clock_target_id), member("clockTargetDigest", &E::clock_target_digest));
}
constexpr auto describe_record(json::RecordTag<EventMatchPage>) {
  using namespace qm::json;
  return record<EventMatchPage>("", Unknown::ignore, member("entries", &EventMatchPage::entries),
                                member("nextAfter", &EventMatchPage::next_after));
}
constexpr auto describe_record(json::RecordTag<RowEntry>) {
  using namespace qm::json;
  using E = RowEntry;
  return record<E>("", Unknown::ignore, member("entryId", &E::entry_id), member("policy", &E::policy),
                   member("kind", &E::kind), member("sourceDigest", &E::source_digest),
                   member("targetDigest", &E::target_digest), member("generatedOnly", &E::generated_only),
                   member("selectable", &E::selectable), member("selection", &E::selection));
}
constexpr auto describe_record(json::RecordTag<RowPage>) {
  using namespace qm::json;
  return record<RowPage>("", Unknown::ignore, member("entries", &RowPage::entries),
                         member("nextAfter", &RowPage::next_after),
                         member("decisionRevision", &RowPage::decision_revision));
}
template <ReviewTextPage K>
constexpr auto describe_record(json::RecordTag<JsonPage<K>>) {
  using namespace qm::json;
  return record<JsonPage<K>>("", Unknown::ignore, member("entries", &JsonPage<K>::entries),
                             member("nextAfter", &JsonPage<K>::next_after));
}
constexpr auto describe_union(json::UnionTag<ReviewPage>) {
  return json::internally_tagged<ReviewPage>(
      "ReviewPage", "kind",
      {"rowDecisions", "rowIssues", "events", "rows", "rowFields", "rowField", "files", "programs", "credentials"},
      {"RowDecisions", "RowIssues", "Events", "Rows", "RowFields", "RowField", "Files", "Programs", "Credentials"});
}

// The byte budget of a JSON page's entries (their compact JSON text).
inline constexpr std::uint64_t kReviewPageBudget = 8388608;

// Whether a choice may be stored for a row, and the row counts in the decision summary: a policy among
// the first seven but "plugin-data", a source digest, and a target digest that is absent or differs.
bool row_selectable(RowPolicy policy, const std::optional<std::string_view>& source_digest,
                    const std::optional<std::string_view>& target_digest);

// The rows of `table` after entry `after`. Throws "backup/invalid-archive" "invalid internal backup row
// page" for a table outside the plan, a negative after or a limit outside 1 to 100.
RowPage read_row_decision_page(PlannedRestore& stage, std::string_view table, std::int64_t after, std::uint64_t limit);

// The event matches after source id `after`. Throws "backup/invalid-archive" "invalid internal event plan
// page request" for a limit outside 1 to 100 or an after over 4096 bytes.
EventMatchPage read_event_match_page(PlannedRestore& stage, const std::optional<std::string>& after,
                                     std::uint64_t limit);

// The planned file matches after path `after` in path order, at most `limit`, and the path to go on
// from when more follow. Throws "backup/invalid-archive" "invalid internal file plan page" for an after
// over 8192 bytes or a limit outside 1 to 100.
struct FilePlanPage {
  std::vector<const FilePlanEntry*> matches;
  std::optional<std::string> next_after;
};
FilePlanPage read_file_plan_page(const PlannedRestore& stage, const std::optional<std::string>& after,
                                 std::uint64_t limit);
// One file match as the "files" page shows it (a JSON value, so its keys are sorted).
nlohmann::json file_match_object(const FilePlanEntry& match);

// The stored review entries of `kind` ("programs" or "credentials") after id `after`, parsed. Throws
// "backup/invalid-archive" "Invalid backup review page" for a limit outside 1 to 100, an after over 8192
// bytes, or a first entry alone over the budget; "internal" for an entry that is not JSON.
struct ReviewEntryPage {
  std::vector<nlohmann::json> entries;
  std::optional<std::string> next_after;
};
ReviewEntryPage page_backup_review_entries(sql::Connection& plan, std::string_view kind,
                                           const std::optional<std::string>& after, std::uint64_t limit,
                                           const backup::BackupTaskGuard& checkout);

// One page of the planned restore `stage`, the cancel flag being that of `checkout`.
ReviewPage read_backup_review_page(PlannedRestore& stage, const ReviewQuery& query,
                                   const backup::BackupTaskGuard& checkout);

// The page for the planned task `task`: checked out, read, parked again.
ReviewPage run_backup_review(backup::BackupTaskRef task, const ReviewQuery& query);

}  // namespace qm::restore
