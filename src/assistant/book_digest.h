// Chapter digests: the assistant's summary of one chapter of a book, with the characters met and their
// relations, recorded as one "book.chapterDigested" event that the projector keeps in `chapter_digests`.
// A digest is only recorded against the book as it is: `inspect_book_digest` gives the chapter's state
// with the revision token "bdg1:" (over the book's classification revision, its content version, the
// chapter's row and the chapter's newest digest event), and `commit_book_digest` appends the event only
// while that revision, the book's flavor and its content version still hold and no event of the book
// stamped at or after it exists. `digest_receipt_matches` tells a writer whose reply was lost whether the
// log holds its event with exactly its payload.
//
// Store functions: they run on the connection of `Db` with its lock held by the caller. Inspect and
// commit open their own transactions; read_book_digest_state runs inside its caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"
#include "assistant/book_context_queries.h"

namespace qm::assistant {

// Upper bound of the compact payload text of a digest event and of the texts of one stored row.
inline constexpr std::size_t kDigestByteBudget = 131072;

// The digest state of one chapter.
struct BookDigestReceipt {
  std::string book_id;  // as asked for
  std::int64_t chapter_index = 0;
  std::string flavor;  // the flavor a digest of the book must have: its narrativity, "narrative" unclassified
  std::string revision;  // "bdg1:" + 64 lower-case hex digits
  std::optional<std::string> content_version;
};

constexpr auto describe_record(json::RecordTag<BookDigestReceipt>) {
  using namespace qm::json;
  return record<BookDigestReceipt>("BookDigestReceipt", Unknown::ignore,
                                   member("bookId", &BookDigestReceipt::book_id),
                                   member("chapterIndex", &BookDigestReceipt::chapter_index),
                                   member("flavor", &BookDigestReceipt::flavor),
                                   member("revision", &BookDigestReceipt::revision),
                                   member("contentVersion", &BookDigestReceipt::content_version));
}

// "sha256:" + the digest of the book's live "bookfile:" blob; absent without one or without a digest.
std::optional<std::string> book_content_version(sql::Connection& conn, std::string_view book_id);

// The chapter's row, refused with "memory/input-budget-exceeded" "Digest row exceeds its read budget"
// when its summary, characters and relations hold more than kDigestByteBudget bytes.
std::optional<assistant::ChapterDigestRow> read_chapter_digest_budgeted(sql::Connection& conn, std::string_view book_id,
                                                                      std::int64_t chapter_index);

// Absent when no book has the id.
std::optional<BookDigestReceipt> read_book_digest_state(sql::Connection& conn, std::string_view book_id,
                                                        std::int64_t chapter_index);

// read_book_digest_state in one read transaction, after the id and index checks ("memory/invalid-input"
// "Invalid conditional chapter digest").
std::optional<BookDigestReceipt> inspect_book_digest(sql::Connection& conn, std::string_view book_id,
                                                     std::int64_t chapter_index);

// Checks the event, then in one "BEGIN IMMEDIATE" transaction checks the content version, revision,
// flavor and stamps, appends and applies the event, reads the row back and answers the new state. Every
// failure leaves the database as it was.
BookDigestReceipt commit_book_digest(sql::Connection& conn, const events::EventRow& event,
                                     std::string_view expected_revision);

// The check a receipt event passes before any storage work: a digest event with a non-empty id and a
// payload within kDigestByteBudget. Refuses with "memory/invalid-input" "Invalid conditional chapter digest".
void check_digest_receipt_event(const events::EventRow& event);
// Whether the log holds a digest event of the event's id and book whose payload equals the event's as a
// JSON value (member order aside; integers never equal floats). A stored payload that does not parse
// fails "internal" with the parser's text.
bool digest_receipt_matches(sql::Connection& conn, const events::EventRow& event);

}  // namespace qm::assistant