/*
 * Reads and changes a book's classification under optimistic concurrency. A read hashes the
 * current values and the newest related event id into a token, and an explicit commit goes through
 * only if its token equals the one computed again inside the write transaction. An automatic
 * commit carries no token and looks in that same transaction for what is still missing. The commit
 * sets no column itself: it appends an event, has it applied, then reads the row back and compares
 * it with values worked out beforehand.
 */
#include "assistant/book_classification.h"

#include <nlohmann/json.hpp>

#include <array>
#include <tuple>

#include "core/command_error.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/transaction.h"
#include "events/event_log.h"
#include "events/event_queries.h"
#include "events/projector_payload.h"
#include "json/encode.h"
#include "library/book_id.h"
#include "library/library_queries.h"

namespace qm::assistant {

namespace {

constexpr std::string_view kClassifiedEventType = "book.narrativityClassified";

CommandError invalid_classification() {
  return CommandError::memory_invalid_input("Invalid conditional book classification");
}

// Compared exactly, case included, for incoming events and for the stored column alike.
bool is_narrativity(std::string_view v) { return v == "narrative" || v == "expository"; }

// What a checked classification event asks for.
struct ClassificationRequest {
  std::string book_id;
  std::string narrativity;
  std::optional<bool> spoiler_sensitive;
  bool guarded = false;  // automatic: fills only what is still missing
};

// Every check that needs no database. Any failure is the one invalid-input error.
ClassificationRequest check_classification_request(const events::EventRow& event,
                                                   const std::optional<std::string>& expected_revision) {
  const nlohmann::json& p = event.payload;
  if (!p.is_object()) throw invalid_classification();
  const auto* book_id = events::payload_member(p, "bookId");
  const auto* narrativity = events::payload_member(p, "narrativity");
  if (book_id == nullptr || !book_id->is_string() || narrativity == nullptr || !narrativity->is_string())
    throw invalid_classification();
  ClassificationRequest req;
  req.book_id = book_id->get<std::string>();
  req.narrativity = narrativity->get<std::string>();
  // The guard may be left out or be true; an explicit false is refused instead of being read as
  // absent.
  if (const auto* guard = events::payload_member(p, "onlyIfUnclassified")) {
    if (!(guard->is_boolean() && guard->get<bool>())) throw invalid_classification();
    req.guarded = true;
  }
  if (const auto* spoiler = events::payload_member(p, "spoilerSensitive")) {
    if (!spoiler->is_boolean()) throw invalid_classification();
    req.spoiler_sensitive = spoiler->get<bool>();
  }
  if (!library::is_valid_book_id(req.book_id) || !is_narrativity(req.narrativity)) throw invalid_classification();
  // The aggregate id has to repeat the payload's book id, so an event cannot be filed under one
  // book and classify another.
  if (event.id.empty() || event.type != kClassifiedEventType || event.aggregate_type != "book" ||
      event.aggregate_id != req.book_id)
    throw invalid_classification();
  // The members read above are the only ones allowed, so counting them rules out any other.
  const std::size_t expected_members = 2 + (req.spoiler_sensitive ? 1 : 0) + (req.guarded ? 1 : 0);
  // For example, bookId, narrativity and one unknown member give size 3 against an expected 2,
  // which is refused.
  if (p.size() != expected_members) throw invalid_classification();
  // The two modes exclude each other: an automatic event has no token and comes from "agent", an
  // explicit one needs a token. A malformed token fails here as invalid input, not later as a
  // conflict.
  if (req.guarded) {
    if (expected_revision || event.origin != "agent") throw invalid_classification();
  } else if (!expected_revision || !is_revision_token(*expected_revision, "bcl1:")) {
    throw invalid_classification();
  }
  return req;
}

}  // namespace

bool is_revision_token(std::string_view token, std::string_view prefix) {
  // The prefix test runs first, so substr never starts past the end. With "bcl1:" a whole token
  // has 5 + 64 = 69 characters.
  return token.starts_with(prefix) && is_lower_hex(token.substr(prefix.size()), 64);
}

std::string classification_revision(std::string_view book_id, const std::optional<std::string>& narrativity,
                                     std::optional<bool> spoiler_sensitive, const std::optional<std::string>& event_id) {
  // Hashing JSON keeps neighbouring fields apart and an absent value distinct from a text. A
  // change to the field order or the encoding changes the tokens, and explicit commits holding
  // older ones then fail as conflicts.
  return "bcl1:" + sha256_hex(json::encode_json_text(std::tie(book_id, narrativity, spoiler_sensitive, event_id)));
}

std::optional<BookClassification> read_book_classification(sql::Connection& conn, std::string_view book_id) {
  const auto stored = library::query_book_classification(conn, book_id);
  if (!stored) return std::nullopt;
  // An absent narrativity passes: the book exists but is not classified yet.
  if (stored->narrativity && !is_narrativity(*stored->narrativity))
    throw CommandError::db("Invalid book classification projection");
  // With the event id in the hash, a book reclassified from "narrative" to "expository" and back
  // gets a new token although its values are the same again.
  const auto event_id = library::query_last_book_classification_event_id(conn, book_id);
  return BookClassification{std::string(book_id), stored->narrativity, stored->spoiler_sensitive,
                            classification_revision(book_id, stored->narrativity, stored->spoiler_sensitive, event_id)};
}

std::optional<BookClassification> inspect_book_classification(sql::Connection& conn, std::string_view book_id) {
  if (!library::is_valid_book_id(book_id)) throw invalid_classification();
  // The read takes two queries; one transaction keeps a write between them from pairing old values
  // with a newer event id.
  return sql::in_deferred_transaction(conn, [&] { return read_book_classification(conn, book_id); });
}

ClassificationCommitResult commit_book_classification(sql::Connection& conn, const events::EventRow& event,
                                                      const std::optional<std::string>& expected_revision) {
  const ClassificationRequest req = check_classification_request(event, expected_revision);
  // An immediate transaction takes the write lock before the first read, so no other connection
  // can change the book between the comparison and the append.
  return sql::in_immediate_transaction(conn, [&] {
    const auto current = read_book_classification(conn, req.book_id);
    if (!current) throw CommandError::reader_book_not_found("Book not found");
    // The request check has already refused an explicit event without a token, so the dereference
    // has a value here.
    if (!req.guarded && *expected_revision != current->revision)
      throw CommandError::memory_conflict("Book classification changed since it was read");
    // An automatic classification with nothing left to fill records nothing.
    if (req.guarded && current->narrativity && (!req.spoiler_sensitive || current->spoiler_sensitive))
      return ClassificationCommitResult{*current, false};
    // This comes after the early return, so an automatic event sent again once everything is
    // filled gets changed false and not this error.
    if (events::query_event_exists_for_classification(conn, event.id)) throw invalid_classification();

    // Stored values win for an automatic event, the event's values for an explicit one, and an
    // omitted spoiler flag keeps the stored one. With "narrative" and no flag stored, an event
    // saying "expository" and true should end as "narrative" and true if automatic, "expository"
    // and true if explicit.
    const std::string expected_narrativity =
        req.guarded && current->narrativity ? *current->narrativity : req.narrativity;
    std::optional<bool> expected_spoiler;
    if (req.guarded) expected_spoiler = current->spoiler_sensitive ? current->spoiler_sensitive : req.spoiler_sensitive;
    else expected_spoiler = req.spoiler_sensitive ? req.spoiler_sensitive : current->spoiler_sensitive;

    events::append_and_apply_event(conn, event, "Incomplete classification commit");
    auto after = read_book_classification(conn, req.book_id);
    if (!after) throw internal_error("Classification target disappeared");
    // The projected row decides, not the event: if applying it gave other values, the throw
    // abandons the transaction and the appended event with it.
    if (after->narrativity != expected_narrativity || after->spoiler_sensitive != expected_spoiler)
      throw CommandError::memory_conflict("Classification was superseded during ordered replay");
    return ClassificationCommitResult{std::move(*after), true};
  });
}

}  // namespace qm::assistant
