// The request of a restore review as the page sends it: `ReviewQuery`, the one page of the review that
// "backup_import_review" is asked for (the row decisions, the row issues, the event matches, the rows of
// one table, the fields of one row, one chunk of one field, or the file, program and credential
// entries). An internally tagged union ("kind"); every variant refuses members it does not declare.
// `Side` names one of the two compared databases.
//
// Decoding only checks kinds; the bounds of limits, cursors, names and offsets are the page reader's.
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/record.h"
#include "restore/base/side.h"

namespace qm::restore {

struct ReviewRowDecisionsQuery {
  friend bool operator==(const ReviewRowDecisionsQuery&, const ReviewRowDecisionsQuery&) = default;
};
struct ReviewRowIssuesQuery {
  std::string expected_revision;
  std::optional<std::int64_t> after;
  std::uint64_t limit = 0;
  friend bool operator==(const ReviewRowIssuesQuery&, const ReviewRowIssuesQuery&) = default;
};
struct ReviewRowsQuery {
  std::string table;
  std::optional<std::int64_t> after;
  std::uint64_t limit = 0;
  friend bool operator==(const ReviewRowsQuery&, const ReviewRowsQuery&) = default;
};
struct ReviewRowFieldsQuery {
  std::string table;
  std::int64_t entry_id = 0;
  std::optional<std::uint64_t> after;  // the position of the last column already shown
  std::uint64_t limit = 0;
  friend bool operator==(const ReviewRowFieldsQuery&, const ReviewRowFieldsQuery&) = default;
};
struct ReviewRowFieldQuery {
  std::string table;
  std::int64_t entry_id = 0;
  std::string column;
  Side side = Side::source;
  std::uint64_t offset = 0;  // byte offset into the value
  friend bool operator==(const ReviewRowFieldQuery&, const ReviewRowFieldQuery&) = default;
};

// The pages keyed by text: the event matches and the three kinds of stored review entries. One shape,
// distinct types, so that each is its own alternative of the union.
enum class ReviewTextPage : std::uint8_t { events, files, programs, credentials };
template <ReviewTextPage K>
struct ReviewTextPageQuery {
  std::optional<std::string> after;
  std::uint64_t limit = 0;
  friend bool operator==(const ReviewTextPageQuery&, const ReviewTextPageQuery&) = default;
};
using ReviewEventsQuery = ReviewTextPageQuery<ReviewTextPage::events>;
using ReviewFilesQuery = ReviewTextPageQuery<ReviewTextPage::files>;
using ReviewProgramsQuery = ReviewTextPageQuery<ReviewTextPage::programs>;
using ReviewCredentialsQuery = ReviewTextPageQuery<ReviewTextPage::credentials>;

using ReviewQuery = std::variant<ReviewRowDecisionsQuery, ReviewRowIssuesQuery, ReviewEventsQuery, ReviewRowsQuery,
                                 ReviewRowFieldsQuery, ReviewRowFieldQuery, ReviewFilesQuery, ReviewProgramsQuery,
                                 ReviewCredentialsQuery>;

constexpr auto describe_record(json::RecordTag<ReviewRowDecisionsQuery>) {
  return json::record<ReviewRowDecisionsQuery>("", json::Unknown::refuse);
}
constexpr auto describe_record(json::RecordTag<ReviewRowIssuesQuery>) {
  using namespace qm::json;
  using Q = ReviewRowIssuesQuery;
  return record<Q>("", Unknown::refuse, member("expectedRevision", &Q::expected_revision), member("after", &Q::after),
                   member("limit", &Q::limit).as_usize());
}
constexpr auto describe_record(json::RecordTag<ReviewRowsQuery>) {
  using namespace qm::json;
  using Q = ReviewRowsQuery;
  return record<Q>("", Unknown::refuse, member("table", &Q::table), member("after", &Q::after),
                   member("limit", &Q::limit).as_usize());
}
constexpr auto describe_record(json::RecordTag<ReviewRowFieldsQuery>) {
  using namespace qm::json;
  using Q = ReviewRowFieldsQuery;
  return record<Q>("", Unknown::refuse, member("table", &Q::table), member("entryId", &Q::entry_id),
                   member("after", &Q::after).as_usize(), member("limit", &Q::limit).as_usize());
}
constexpr auto describe_record(json::RecordTag<ReviewRowFieldQuery>) {
  using namespace qm::json;
  using Q = ReviewRowFieldQuery;
  return record<Q>("", Unknown::refuse, member("table", &Q::table), member("entryId", &Q::entry_id),
                   member("column", &Q::column), member("side", &Q::side), member("offset", &Q::offset).as_usize());
}
template <ReviewTextPage K>
constexpr auto describe_record(json::RecordTag<ReviewTextPageQuery<K>>) {
  using namespace qm::json;
  using Q = ReviewTextPageQuery<K>;
  return record<Q>("", Unknown::refuse, member("after", &Q::after), member("limit", &Q::limit).as_usize());
}
constexpr auto describe_union(json::UnionTag<ReviewQuery>) {
  return json::internally_tagged<ReviewQuery>(
      "ReviewQuery", "kind",
      {"rowDecisions", "rowIssues", "events", "rows", "rowFields", "rowField", "files", "programs", "credentials"},
      {"RowDecisions", "RowIssues", "Events", "Rows", "RowFields", "RowField", "Files", "Programs", "Credentials"});
}

}  // namespace qm::restore
