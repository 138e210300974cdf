// A book's classification as the assistant decides it: its narrativity ("narrative" or "expository") and
// whether it is spoiler sensitive, the two `books` columns that the events "book.narrativityClassified"
// set. `read_book_classification` gives them with the revision token "bcl1:" that moves whenever they
// change or the book gets an import, classification, merge or removal event; `inspect_book_classification`
// reads it in one snapshot; `commit_book_classification` appends one classification event, explicit
// (replaces the values, must name the revision it was based on) or automatic (an "agent" event with
// `onlyIfUnclassified`, which only fills values still missing), and checks what the projection made of it.
//
// Store functions: they run on the connection of `Db` with its lock held by the caller. Inspect and
// commit open their own transactions; read_book_classification runs inside its caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"

namespace qm::assistant {

struct BookClassification {
  std::string book_id;  // as asked for
  std::optional<std::string> narrativity;
  std::optional<bool> spoiler_sensitive;
  std::string revision;  // "bcl1:" + 64 lower-case hex digits
};

constexpr auto describe_record(json::RecordTag<BookClassification>) {
  using namespace qm::json;
  return record<BookClassification>("BookClassification", Unknown::ignore,
                                    member("bookId", &BookClassification::book_id),
                                    member("narrativity", &BookClassification::narrativity),
                                    member("spoilerSensitive", &BookClassification::spoiler_sensitive),
                                    member("revision", &BookClassification::revision));
}

struct ClassificationCommitResult {
  BookClassification snapshot;  // after the commit, or unchanged
  bool changed = false;         // false: an automatic classification found nothing to fill
};

constexpr auto describe_record(json::RecordTag<ClassificationCommitResult>) {
  using namespace qm::json;
  return record<ClassificationCommitResult>("ClassificationCommitResult", Unknown::ignore,
                                            member("snapshot", &ClassificationCommitResult::snapshot),
                                            member("changed", &ClassificationCommitResult::changed));
}

// The revision token over [book id, narrativity or null, spoiler flag or null, newest event id or null].
std::string classification_revision(std::string_view book_id, const std::optional<std::string>& narrativity,
                                     std::optional<bool> spoiler_sensitive, const std::optional<std::string>& event_id);

// Absent when no book has the id. A narrativity column holding another value than the two fails with
// "db/error" "Invalid book classification projection".
std::optional<BookClassification> read_book_classification(sql::Connection& conn, std::string_view book_id);

// read_book_classification in one read transaction; a blank or over-long id fails with "memory/invalid-input"
// "Invalid conditional book classification".
std::optional<BookClassification> inspect_book_classification(sql::Connection& conn, std::string_view book_id);

// Checks the event, then in one "BEGIN IMMEDIATE" transaction compares the revision (explicit), skips a
// classification with nothing to fill (automatic: changed false, nothing appended), appends and applies
// the event and checks the projected values. Every failure leaves the database as it was.
ClassificationCommitResult commit_book_classification(sql::Connection& conn, const events::EventRow& event,
                                                      const std::optional<std::string>& expected_revision);

// ---- shared by the digest and classification checks ----------------------------------------------------
// A revision token of the given family: the prefix, then exactly 64 lower-case hexadecimal digits.
bool is_revision_token(std::string_view token, std::string_view prefix);

}  // namespace qm::assistant