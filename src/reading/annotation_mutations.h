// Annotation changes under a condition, and the reads they rest on: a batch of mutation events (recolour
// or remove a highlight, replace or remove a note, remove an ask) is committed only when every annotation
// it touches still has the revision the caller read; `annotation_inspect` reads an annotation with its
// revision, optionally under the row budget that also bounds the annotation pages.
// Every function runs on the caller's connection, under its `Db` lock; failures are thrown as
// CommandError.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/sqlite.h"
#include "db/query.h"
#include "events/event_row.h"
#include "reading/annotation_records.h"
#include "reading/annotation_store.h"

namespace qm::reading {

// The most bytes of text and blob values, and separately of annotation JSON, one bounded read returns.
inline constexpr std::size_t kAnnotationRowBudget = 524'288;
inline constexpr std::string_view kReadBudgetExceeded = "Annotation read exceeds its payload budget";
inline constexpr std::string_view kInvalidMutationBatch = "Invalid annotation mutation batch";

// The kind ("ask", "note", "highlight") and the annotation id of one mutation event, after checking its
// type, payload keys and values, and aggregate; "annotations/invalid-input" kInvalidMutationBatch otherwise.
struct MutationTarget {
  std::string kind;
  std::string id;
};
MutationTarget annotation_mutation_target(const events::EventRow& event);

// Checks, then in one "BEGIN IMMEDIATE" transaction re-checks every condition against the stored rows,
// appends and applies the events as local ones and reads the new revisions. All or nothing.
AnnotationCommit mutate_annotation(sql::Connection& conn, std::span<const events::EventRow> events,
                                   std::span<const AnnotationCondition> conditions);

// The row and its revision, or none (no transaction of its own).
std::optional<AnnotationWithRevision> read_annotation_with_revision(sql::Connection& conn, std::string_view id);

// One row of "SELECT * FROM annotations" under the row budget: the annotation and the byte length of its
// JSON form. Over the budget (text and blob values together, or the JSON): "annotations/read-budget-
// exceeded" kReadBudgetExceeded.
std::pair<Annotation, std::size_t> map_annotation_row_bounded(const db::Row& row);
// The same row viewed in place under the same budget and failures, its JSON form (what the replies hold
// for it) written into `json`, replacing what it held.
AnnotationRowView view_annotation_row_bounded(const db::Row& row, const AnnotationColumns& columns,
                                              std::string& json);
std::optional<Annotation> read_annotation_bounded(sql::Connection& conn, std::string_view id);

// The annotation with its revision read in one deferred transaction, bounded or not; none when no row has
// the id. A blank id or one over 512 UTF-16 units is "annotations/invalid-input" kInvalidMutationBatch.
std::optional<AnnotationInspection> inspect_annotation(sql::Connection& conn, std::string_view id, bool bounded);
std::optional<AnnotationInspection> inspect_annotation_unbounded(sql::Connection& conn, std::string_view id);

}  // namespace qm::reading
