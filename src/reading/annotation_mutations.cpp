#include "reading/annotation_mutations.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/command_error.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "events/event_log.h"
#include "json/encode.h"
#include "json/encode_into.h"
#include "reading/annotation_store.h"
#include "reading/reading_queries.h"

namespace qm::reading {

using db::Row;

namespace {

constexpr std::size_t kMaxBatchEvents = 100;
constexpr std::size_t kMaxBatchJsonBytes = 1'048'576;
constexpr std::size_t kMaxIdUtf16 = 512;
constexpr std::size_t kMaxNoteBodyUtf16 = 100'000;

// The five event types a batch may hold: the kind they change, the payload key of the annotation id and
// every payload key allowed beside it.
struct MutationType {
  std::string_view type;
  std::string_view kind;
  std::string_view id_key;
  std::array<std::string_view, 2> other_keys;  // empty names unused
};
constexpr std::array<MutationType, 5> kMutationTypes{{
    {"ask.removed", "ask", "askId", {}},
    {"note.updated", "note", "noteId", {"body", {}}},
    {"note.removed", "note", "noteId", {}},
    {"highlight.removed", "highlight", "highlightId", {}},
    {"highlight.recolored", "highlight", "highlightId", {"color", "style"}},
}};

[[noreturn]] void invalid_batch() { throw CommandError::annotations_invalid_input(std::string(kInvalidMutationBatch)); }
[[noreturn]] void over_budget() {
  throw CommandError::annotations_read_budget_exceeded(std::string(kReadBudgetExceeded));
}

// Not blank, and at most 512 UTF-16 code units: the rule of every annotation id of this module.
bool is_valid_annotation_id(std::string_view id) {
  return is_nonblank_within(id, kMaxIdUtf16);
}

bool is_one_of(const nlohmann::json& v, std::initializer_list<std::string_view> names) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return std::ranges::find(names, std::string_view(s)) != names.end();
}

}  // namespace

MutationTarget annotation_mutation_target(const events::EventRow& event) {
  const auto type = std::ranges::find(kMutationTypes, std::string_view(event.type), &MutationType::type);
  if (type == kMutationTypes.end()) invalid_batch();
  const nlohmann::json& payload = event.payload;
  if (!payload.is_object()) invalid_batch();
  for (const auto& [key, value] : payload.items()) {
    if (key == type->id_key) continue;
    if (key.empty() || std::ranges::find(type->other_keys, std::string_view(key)) == type->other_keys.end())
      invalid_batch();
  }
  const auto id_it = payload.find(std::string(type->id_key));
  if (id_it == payload.end() || !id_it->is_string()) invalid_batch();
  const std::string& id = id_it->get_ref<const std::string&>();
  if (!is_valid_annotation_id(id)) invalid_batch();
  if (event.aggregate_type != type->kind || event.aggregate_id != id) invalid_batch();

  if (type->type == "highlight.recolored") {
    const auto color = payload.find("color");
    if (color == payload.end() || !is_one_of(*color, {"blue", "green", "pink", "yellow"})) invalid_batch();
    const auto style = payload.find("style");
    if (style != payload.end() && !is_one_of(*style, {"highlight", "underline"})) invalid_batch();
  } else if (type->type == "note.updated") {
    const auto body = payload.find("body");
    if (body == payload.end() || !body->is_string() ||
        utf16_length(body->get_ref<const std::string&>()) > kMaxNoteBodyUtf16)
      invalid_batch();
  }
  return {std::string(type->kind), id};
}

std::optional<AnnotationWithRevision> read_annotation_with_revision(sql::Connection& conn, std::string_view id) {
  std::optional<Annotation> annotation = query_annotation_for_mutation(conn, id);
  if (!annotation) return std::nullopt;
  std::string revision = annotation_revision(conn, *annotation);
  return AnnotationWithRevision{std::move(*annotation), std::move(revision)};
}

namespace {

// The bytes of the row's text and blob values, checked against the row budget.
std::size_t check_stored_row_budget(const sql::Statement& st) {
  std::size_t stored = 0;
  for (int i = 0, n = st.column_count(); i < n; ++i) {
    std::size_t bytes = 0;
    const int type = st.column_type(i);
    if (type == SQLITE_TEXT) bytes = st.column_text(i).size();
    else if (type == SQLITE_BLOB) bytes = st.column_blob(i).size();
    stored = bytes > std::numeric_limits<std::size_t>::max() - stored ? std::numeric_limits<std::size_t>::max()
                                                                       : stored + bytes;
  }
  if (stored > kAnnotationRowBudget) over_budget();
  return stored;
}

}  // namespace

std::pair<Annotation, std::size_t> map_annotation_row_bounded(const Row& row) {
  check_stored_row_budget(row.statement());
  Annotation annotation = map_annotation_row(row);
  const std::size_t json_bytes = encode_annotation_json(annotation).size();
  if (json_bytes > kAnnotationRowBudget) over_budget();
  return {std::move(annotation), json_bytes};
}

AnnotationRowView view_annotation_row_bounded(const Row& row, const AnnotationColumns& columns, std::string& json) {
  const std::size_t stored = check_stored_row_budget(row.statement());
  AnnotationRowView annotation = view_annotation_row(row, columns);
  json.clear();
  // The member names and punctuation come on top of the stored texts.
  json.reserve(stored + 256);
  json::encode_json_text_into(json, annotation);
  if (json.size() > kAnnotationRowBudget) over_budget();
  return annotation;
}

std::optional<Annotation> read_annotation_bounded(sql::Connection& conn, std::string_view id) {
  sql::CachedStatement st = db::prepare_cached_statement(conn, "SELECT * FROM annotations WHERE id=?1");
  return db::query_row_optional(*st, {id}, [](const Row& row) { return map_annotation_row_bounded(row).first; });
}

std::optional<AnnotationInspection> inspect_annotation(sql::Connection& conn, std::string_view id, bool bounded) {
  if (!is_valid_annotation_id(id)) invalid_batch();
  return sql::in_deferred_transaction(conn, [&]() -> std::optional<AnnotationInspection> {
    if (bounded) {
      std::optional<Annotation> annotation = read_annotation_bounded(conn, id);
      if (!annotation) return std::nullopt;
      std::string revision = annotation_revision(conn, *annotation);
      return AnnotationInspection{std::move(*annotation), std::move(revision)};
    }
    std::optional<AnnotationWithRevision> read = read_annotation_with_revision(conn, id);
    if (!read) return std::nullopt;
    return AnnotationInspection{std::move(read->annotation), std::move(read->revision)};
  });
}

std::optional<AnnotationInspection> inspect_annotation_unbounded(sql::Connection& conn, std::string_view id) {
  return inspect_annotation(conn, id, false);
}

AnnotationCommit mutate_annotation(sql::Connection& conn, std::span<const events::EventRow> events,
                                   std::span<const AnnotationCondition> conditions) {
  if (events.empty() || events.size() > kMaxBatchEvents || conditions.size() != events.size()) invalid_batch();
  // The length of the batch as one compact JSON array: the brackets, the events and the commas between.
  std::size_t batch_bytes = 1 + events.size();
  for (const events::EventRow& event : events) batch_bytes += json::encode_json_text(event).size();
  if (batch_bytes > kMaxBatchJsonBytes) invalid_batch();

  // Everything that needs no stored data is checked before the write lock is taken.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const MutationTarget target = annotation_mutation_target(events[i]);
    if (conditions[i].annotation_id != target.id) invalid_batch();
    for (std::size_t j = 0; j < i; ++j) {
      if (conditions[j].annotation_id == target.id) invalid_batch();
      if (events[j].id == events[i].id) invalid_batch();
      // The log keeps one event per stamp: a second one would be dropped by the append.
      if (events[j].hlc == events[i].hlc) invalid_batch();
    }
    if (events[i].id.empty()) invalid_batch();
    if (!is_annotation_revision_token(conditions[i].expected_revision)) invalid_batch();
  }

  // The write lock is taken before the first check against stored data, so no other writer changes an
  // annotation between its check and the append.
  return sql::in_immediate_transaction(conn, [&] {
    for (std::size_t i = 0; i < events.size(); ++i) {
      const MutationTarget target = annotation_mutation_target(events[i]);
      const std::optional<AnnotationWithRevision> current = read_annotation_with_revision(conn, target.id);
      if (!current) throw CommandError::annotations_not_found("Annotation no longer exists");
      if (current->annotation.type != target.kind)
        throw CommandError::annotations_not_found("Annotation kind no longer matches");
      if (current->revision != conditions[i].expected_revision)
        throw CommandError::annotations_conflict("Annotation changed since it was read");
      if (reading::query_event_exists_for_annotation(conn, events[i].id)) invalid_batch();
      // A stamp another event of the log holds is the caller's mistake, like a reused event id: the
      // append would skip the event and the batch would be only partly written.
      const events::Hlc& stamp = events[i].hlc;
      if (reading::query_event_stamp_taken(conn, stamp.wall_ms, stamp.counter, stamp.device_id)) invalid_batch();
    }
    const events::CommitReport report = events::append_and_apply_events(conn, events);
    if (report.appended != events.size() || report.applied != events.size())
      throw CommandError::internal("Incomplete annotation commit");
    AnnotationCommit commit;
    commit.changes.reserve(conditions.size());
    for (const AnnotationCondition& condition : conditions) {
      std::optional<AnnotationWithRevision> after = read_annotation_with_revision(conn, condition.annotation_id);
      commit.changes.push_back(
          {condition.annotation_id, after ? std::optional<std::string>(std::move(after->revision)) : std::nullopt});
    }
    return commit;
  });
}

}  // namespace qm::reading
