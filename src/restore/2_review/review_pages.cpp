/*
 * Answers one review query at a time from a planned restore: the type of the query picks a reader,
 * which reads the plan database or the planned file map and returns the page type that belongs to
 * it. Paging goes by key, not by offset: the list readers here look one entry past the limit, and
 * when that entry exists they leave it out and return the key of the last one kept as the cursor.
 * File, program and credential pages can also end early on a byte budget, with the same kind of
 * cursor. No position is kept between calls, so the caller must send the cursor back.
 */
#include "restore/2_review/review_pages.h"

#include <sqlite3.h>

#include <type_traits>

#include "db/query.h"
#include "json/encode.h"
#include "json/value.h"
#include "json/decode_error.h"
#include "restore/1_plan/event_matching.h"
#include "restore/base/planned_task_step.h"
#include "restore/2_review/row_choices.h"
#include "restore/base/row_policy.h"

namespace qm::restore {

namespace {

// Integers below this bound stay exact in a double, the form in which JavaScript holds JSON
// numbers.
constexpr std::int64_t kReviewCursorBound = 9007199254740992;  // 2^53: the first cursor refused
constexpr std::size_t kMaxReviewTableBytes = 256;
constexpr std::size_t kMaxEventCursorBytes = 4096;
constexpr std::size_t kMaxEntryCursorBytes = 8192;

// A page request whose bounds the review refuses, or a page that not even one entry fits.
CommandError invalid_review_page_error() { return CommandError::backup_invalid_archive("Invalid backup review page"); }

bool limit_in_bounds(std::uint64_t limit) { return limit >= 1 && limit <= 100; }

// The enum value is the array index, so the names must stay in the order of the enumerators. A
// kind added without a name here would read past the end.
std::string_view event_match_kind_name(EventMatchKind kind) {
  static constexpr std::string_view kNames[] = {"new", "existing", "idConflict", "clockConflict", "idAndClockConflict"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Counts in a single pass. The SQL leaves only rows whose source digest has no equal in the
// target, and row_selectable then drops those whose policy allows no choice, so identical rows and
// target-only rows appear in none of the counts.
RowDecisionState read_row_decision_state(PlannedRestore& stage, const backup::BackupTaskGuard& checkout) {
  backup::backup_cancelled_error(checkout);
  RowDecisionState state{query_row_decision_revision(stage.plan)};
  sql::CachedStatement st = db::prepare_cached_statement(
      stage.plan,
      "SELECT policy,source_digest,target_digest,choice FROM row_matches WHERE source_digest IS NOT NULL AND "
      "(target_digest IS NULL OR source_digest!=target_digest)");
  // The cached statement outlives this call, so it is reset on every way out, including a cancel
  // or a bad choice in the middle of the scan.
  const db::detail::ResetOnExit reset{*st};
  while (st->step()) {
    backup::backup_cancelled_error(checkout);
    const db::Row r(*st);
    const RowPolicy policy = parse_row_policy(r.text(0));
    if (!row_selectable(policy, r.optional_text(1), r.optional_text(2))) continue;
    const std::optional<std::string> choice = r.optional_text(3);
    // A null choice is a row still to be decided. Text other than the two sides throws instead of
    // being passed over, so the three counts always add up to the number of selectable rows.
    if (!choice) ++state.unresolved;
    else if (*choice == "source") ++state.source;
    else if (*choice == "target") ++state.target;
    else throw invalid_row_decision_error();
  }
  return state;
}

RowIssuePage read_row_issue_page(PlannedRestore& stage, const ReviewRowIssuesQuery& query,
                                 const backup::BackupTaskGuard& checkout) {
  backup::backup_cancelled_error(checkout);
  // The query takes ids strictly above the cursor, so a request without one lists the ids from 1
  // up.
  const std::int64_t after = query.after.value_or(0);
  if (!limit_in_bounds(query.limit) || after < 0 || after >= kReviewCursorBound) {
    throw CommandError::backup_invalid_archive("Invalid row constraint page");
  }
  const std::string revision = query_row_decision_revision(stage.plan);
  // The issues belong to one state of the decisions. When the caller's revision is no longer the
  // current one, or no structure state is found for it, the stored rows could describe other
  // choices, so the request fails instead of showing them.
  if (revision != query.expected_revision || !query_row_structure_state(stage.plan, revision)) {
    throw stale_row_evidence_error();
  }
  sql::CachedStatement st = db::prepare_cached_statement(
      stage.plan,
      "SELECT id,kind,table_name,entry_id,related_table FROM row_structure_issues WHERE id>?1 ORDER BY id LIMIT ?2");
  RowIssuePage page{query.expected_revision, {}, std::nullopt};
  auto rows = db::query_rows(*st, {after, query.limit + 1}, [&](const db::Row& r) {
    backup::backup_cancelled_error(checkout);
    return RowIssue{r.integer(0), r.text(1), r.text(2), r.optional_integer(3), r.optional_text(4)};
  });
  // With limit 2 and issues 4, 7 and 9, three rows arrive: 9 is dropped, next_after becomes 7, and
  // the next call begins at 9 again. With only 4 and 7 nothing is dropped and next_after stays
  // empty, which marks the last page.
  if (rows.size() > query.limit) {
    rows.resize(query.limit);
    page.next_after = rows.back().id;
  }
  page.entries = std::move(rows);
  return page;
}

// Adds the upper bounds on the table name and the cursor. An unknown table, a negative cursor and
// a bad limit are left to read_row_decision_page, which refuses them with a message of its own.
RowPage read_rows_page(PlannedRestore& stage, const ReviewRowsQuery& query) {
  const std::int64_t after = query.after.value_or(0);
  if (query.table.size() > kMaxReviewTableBytes || after >= kReviewCursorBound) {
    throw invalid_review_page_error();
  }
  return read_row_decision_page(stage, query.table, after, query.limit);
}

// K only selects the page type, which keeps programs and credentials apart as alternatives of
// ReviewPage although one reader serves both. The caller must pass the `kind` text that goes with
// K.
template <ReviewTextPage K>
JsonPage<K> stored_entries_page(PlannedRestore& stage, std::string_view kind, const ReviewTextPageQuery<K>& query,
                                const backup::BackupTaskGuard& checkout) {
  ReviewEntryPage page = page_backup_review_entries(stage.plan, kind, query.after, query.limit, checkout);
  return JsonPage<K>{std::move(page.entries), std::move(page.next_after)};
}

FilesPage read_files_page(PlannedRestore& stage, const ReviewFilesQuery& query,
                          const backup::BackupTaskGuard& checkout) {
  const FilePlanPage plan = read_file_plan_page(stage, query.after, query.limit);
  // Starts with the cursor of the plan page, which holds if every match fits; a cut by the budget
  // below replaces it.
  FilesPage page{{}, plan.next_after};
  std::uint64_t used = 0;
  for (const FilePlanEntry* match : plan.matches) {
    backup::backup_cancelled_error(checkout);
    nlohmann::json object = file_match_object(*match);
    used += json::encode_json_text(object).size();
    // The entry under test is already counted. After 5 MiB, an entry of 4 MiB brings the sum to 9,
    // over the budget of 8, so the page ends with the first entry's path as cursor and the second
    // opens the next page. If the very first entry is too large there is no path to go on from,
    // and an empty page would never advance, so it throws.
    if (used > kReviewPageBudget) {
      if (page.entries.empty()) throw invalid_review_page_error();
      page.next_after = page.entries.back().at("path").get<std::string>();
      return page;
    }
    page.entries.push_back(std::move(object));
  }
  return page;
}

}  // namespace

bool row_selectable(RowPolicy policy, const std::optional<std::string_view>& source_digest,
                    const std::optional<std::string_view>& target_digest) {
  if (!is_applicable_row_policy(policy)) return false;
  // A row found only in the source is selectable without any comparison; one found only in the
  // target never is. The SQL in read_row_decision_state repeats this digest test, so the two must
  // change together.
  return source_digest.has_value() && (!target_digest.has_value() || *target_digest != *source_digest);
}

RowPage read_row_decision_page(PlannedRestore& stage, std::string_view table, std::int64_t after, std::uint64_t limit) {
  if (!stage.tables.contains(std::string(table)) || after < 0 || !limit_in_bounds(limit)) {
    throw CommandError::backup_invalid_archive("invalid internal backup row page");
  }
  sql::CachedStatement st = db::prepare_cached_statement(
      stage.plan,
      "SELECT entry_id,policy,source_digest,target_digest,source_full_digest,target_full_digest,choice FROM "
      "row_matches WHERE table_name=?1 AND entry_id>?2 ORDER BY entry_id LIMIT ?3");
  RowPage page;
  page.entries = db::query_rows(
      *st, {table, after, limit + 1},
      [](const db::Row& r) {
        RowEntry e;
        e.source_digest = r.optional_text(2);
        e.target_digest = r.optional_text(3);
        // A row with neither digest fits none of the four kinds below. This check also makes the
        // two one-sided tests after it sound.
        if (!e.source_digest && !e.target_digest) throw empty_row_comparison_error();
        if (!e.source_digest) e.kind = "targetOnly";
        else if (!e.target_digest) e.kind = "sourceOnly";
        else if (*e.source_digest != *e.target_digest) e.kind = "different";
        else {
          e.kind = "same";
          const std::optional<std::string> source_full = r.optional_text(4);
          const std::optional<std::string> target_full = r.optional_text(5);
          // Two absent full digests compare as equal, so the flag stays false for them.
          e.generated_only = source_full != target_full;
        }
        const RowPolicy policy = parse_row_policy(r.text(1));
        e.policy = row_policy_name(policy);
        e.selectable = row_selectable(policy, e.source_digest, e.target_digest);
        e.entry_id = r.integer(0);
        e.selection = r.optional_text(6);
        return e;
      },
      limit + 1);
  if (page.entries.size() > limit) {
    page.entries.resize(limit);
    page.next_after = page.entries.back().entry_id;
  }
  // The same revision that read_row_issue_page compares with expected_revision, so a caller can
  // tell which state of the decisions this page shows.
  page.decision_revision = query_row_decision_revision(stage.plan);
  return page;
}

EventMatchPage read_event_match_page(PlannedRestore& stage, const std::optional<std::string>& after,
                                     std::uint64_t limit) {
  if (!limit_in_bounds(limit) || (after && after->size() > kMaxEventCursorBytes)) {
    throw CommandError::backup_invalid_archive("invalid internal event plan page request");
  }
  std::vector<EventMatchEntry> rows =
      query_event_match_page(stage.plan, after.value_or(std::string()), static_cast<std::int64_t>(limit + 1));
  EventMatchPage page;
  if (rows.size() > limit) {
    rows.resize(limit);
    // Copied here, before the loop below moves the ids out of the rows.
    page.next_after = rows.back().source_id;
  }
  page.entries.reserve(rows.size());
  for (EventMatchEntry& e : rows) {
    // The digests and ids are moved, while the kind is a view of a static name and so stays valid
    // once the rows are gone.
    page.entries.push_back(EventMatchPageEntry{std::move(e.source_id), event_match_kind_name(e.kind),
                                               std::move(e.source_digest), std::move(e.id_target_digest),
                                               std::move(e.clock_target_id), std::move(e.clock_target_digest)});
  }
  return page;
}

FilePlanPage read_file_plan_page(const PlannedRestore& stage, const std::optional<std::string>& after,
                                 std::uint64_t limit) {
  if (!limit_in_bounds(limit) || (after && after->size() > kMaxEntryCursorBytes)) {
    throw CommandError::backup_invalid_archive("invalid internal file plan page");
  }
  FilePlanPage page;
  // upper_bound finds the first path greater than the cursor, so paging goes on correctly even if
  // the cursor itself is not a planned path.
  auto it = after ? stage.files.upper_bound(*after) : stage.files.begin();
  // The <= admits one match past the limit, as proof that more follow. The pointers refer to
  // entries of stage.files, so the page may be used only while that map is left unchanged.
  for (; it != stage.files.end() && page.matches.size() <= limit; ++it) page.matches.push_back(&it->second);
  if (page.matches.size() > limit) {
    page.matches.resize(limit);
    page.next_after = page.matches.back()->path;
  }
  return page;
}

// Absent parts are written as null, not left out, so every object has the same six keys.
nlohmann::json file_match_object(const FilePlanEntry& match) {
  nlohmann::json object = nlohmann::json::object();
  object["path"] = match.path;
  object["policy"] = file_policy_name(match.policy);
  object["kind"] = file_match_kind_name(match.kind);
  object["source"] = match.source ? json::to_json_value(*match.source) : nlohmann::json(nullptr);
  object["target"] = match.target ? json::to_json_value(*match.target) : nlohmann::json(nullptr);
  if (match.target_blob) {
    object["targetBlob"] = {{"key", match.target_blob->key ? nlohmann::json(*match.target_blob->key) : nullptr},
                            {"availability", json::to_json_value(match.target_blob->availability)}};
  } else {
    object["targetBlob"] = nullptr;
  }
  return object;
}

ReviewEntryPage page_backup_review_entries(sql::Connection& plan, std::string_view kind,
                                           const std::optional<std::string>& after, std::uint64_t limit,
                                           const backup::BackupTaskGuard& checkout) {
  if (!limit_in_bounds(limit) || (after && after->size() > kMaxEntryCursorBytes)) {
    throw invalid_review_page_error();
  }
  sql::CachedStatement st = db::prepare_cached_statement(
      plan, "SELECT id,json FROM backup_review WHERE kind=?1 AND id>?2 ORDER BY id LIMIT ?3");
  const db::detail::ResetOnExit reset{*st};
  db::detail::bind_params(*st, {kind, std::string_view(after ? *after : std::string()), limit + 1});
  ReviewEntryPage page;
  std::uint64_t used = 0;
  // The id of the last entry that was added. It is set only after the parse succeeds, so a cursor
  // never names an entry the page does not contain.
  std::string last_id;
  while (st->step()) {
    backup::backup_cancelled_error(checkout);
    const db::Row r(*st);
    std::string id = r.text(0);
    // Tested before the text is read: the row past the limit only proves that more follow, and is
    // neither parsed nor charged to the budget.
    if (page.entries.size() == limit) {
      page.next_after = std::move(last_id);
      return page;
    }
    const std::string text = r.text(1);
    // Counts the stored text as it stands, whereas read_files_page has to encode its objects to
    // learn their size.
    used += text.size();
    if (used > kReviewPageBudget) {
      if (page.entries.empty()) throw invalid_review_page_error();
      page.next_after = std::move(last_id);
      return page;
    }
    try {
      page.entries.push_back(json::parse_json(text));
    } catch (const json::DecodeError& e) {
      throw map_json_error(e.text());
    }
    last_id = std::move(id);
  }
  return page;
}

ReviewPage read_backup_review_page(PlannedRestore& stage, const ReviewQuery& query,
                                   const backup::BackupTaskGuard& checkout) {
  backup::backup_cancelled_error(checkout);
  ReviewPage page = std::visit(
      [&](const auto& q) -> ReviewPage {
        using Q = std::decay_t<decltype(q)>;
        // The branch is chosen at compile time by the exact query type. The last else is meant for
        // ReviewCredentialsQuery alone, so a further text query needs its own branch above it, or
        // it would be read as credentials.
        if constexpr (std::is_same_v<Q, ReviewRowDecisionsQuery>) return read_row_decision_state(stage, checkout);
        else if constexpr (std::is_same_v<Q, ReviewRowIssuesQuery>) return read_row_issue_page(stage, q, checkout);
        else if constexpr (std::is_same_v<Q, ReviewEventsQuery>) return read_event_match_page(stage, q.after, q.limit);
        else if constexpr (std::is_same_v<Q, ReviewRowsQuery>) return read_rows_page(stage, q);
        else if constexpr (std::is_same_v<Q, ReviewRowFieldsQuery>) return read_row_fields_page(stage, q, checkout);
        else if constexpr (std::is_same_v<Q, ReviewRowFieldQuery>) return read_row_field_page(stage, q);
        else if constexpr (std::is_same_v<Q, ReviewFilesQuery>) return read_files_page(stage, q, checkout);
        else if constexpr (std::is_same_v<Q, ReviewProgramsQuery>) return stored_entries_page(stage, "programs", q, checkout);
        else return stored_entries_page(stage, "credentials", q, checkout);
      },
      query);
  // The readers for events, rows and a single field are given no guard, so a cancel that comes
  // while one of them runs is first noticed here.
  backup::backup_cancelled_error(checkout);
  return page;
}

// The page is built completely inside the step, while the stage is checked out. File matches,
// which FilePlanPage only borrows from the stage, have become JSON values of their own by the time
// it returns.
ReviewPage run_backup_review(backup::BackupTaskRef task, const ReviewQuery& query) {
  return run_planned_restore_step(task, [&](PlannedRestore& stage, const backup::BackupTaskGuard& checkout) {
    return read_backup_review_page(stage, query, checkout);
  });
}

}  // namespace qm::restore
