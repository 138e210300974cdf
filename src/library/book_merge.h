// Duplicate books and their merge. Two books are duplicates when their live book file blobs carry the same
// non-empty SHA-256; a group of duplicates merges into its oldest member (created_at, then id), the keeper,
// through one "book.merged" event per other member that the web application builds from a preview. The
// preview carries a "bmg1:" revision over everything the merge rests on, and the commit recomputes the
// preview inside its write transaction and refuses when the revision moved. Merged ids stay on record as
// aliases (`book_aliases`, written by the projector's "book.merged" handler).
//
// Every function takes the connection of a caller who holds the `Db` lock for the whole call. The groups
// page and the resolution are single statements; the preview runs in whatever transaction the caller has
// open (the command opens a deferred one); the commit opens its own "BEGIN IMMEDIATE" and rolls back on
// any failure. Failures are CommandErrors: the refusals below and the mapped database and file errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "events/event_row.h"
#include "json/record.h"
#include "library/library_listing_rows.h"

namespace qm::library {

// The groups page refuses offsets above this and limits outside 1..kMaxDuplicateGroupLimit.
inline constexpr std::uint64_t kMaxDuplicateGroupOffset = 1'000'000;
inline constexpr std::uint64_t kMaxDuplicateGroupLimit = 50;
// A group of more members than this is refused rather than merged in part (1000 events at most).
inline constexpr std::size_t kMaxMergeGroupMembers = 1001;

struct DuplicateGroupPage {
  std::vector<library::DuplicateGroupRow> groups;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> next_offset;
};

struct MergePreview {
  std::string revision;  // "bmg1:" and 64 lower-case hex digits
  library::BookSummary keep;
  std::vector<library::BookSummary> merged;  // the other members in group order
};

struct MergeRedirect {
  std::string from;
  std::string to;
};

struct MergeCommitResult {
  bool committed = true;
  std::string keep_id;
  std::vector<MergeRedirect> redirects;
};

constexpr auto describe_record(json::RecordTag<DuplicateGroupPage>) {
  using namespace qm::json;
  using P = DuplicateGroupPage;
  return record<P>("DuplicateGroupPage", Unknown::ignore, member("groups", &P::groups), member("total", &P::total),
                   member_default("nextOffset", &P::next_offset));
}
constexpr auto describe_record(json::RecordTag<MergePreview>) {
  using namespace qm::json;
  using P = MergePreview;
  return record<P>("MergePreview", Unknown::ignore, member("revision", &P::revision), member("keep", &P::keep),
                   member("merged", &P::merged));
}
constexpr auto describe_record(json::RecordTag<MergeRedirect>) {
  using namespace qm::json;
  using R = MergeRedirect;
  return record<R>("MergeRedirect", Unknown::ignore, member("from", &R::from), member("to", &R::to));
}
constexpr auto describe_record(json::RecordTag<MergeCommitResult>) {
  using namespace qm::json;
  using R = MergeCommitResult;
  return record<R>("MergeCommitResult", Unknown::ignore, member("committed", &R::committed),
                   member("keepId", &R::keep_id), member("redirects", &R::redirects));
}

// The book id rule of the merge commands (book_id.h); "ui/invalid-target" "Invalid duplicate book
// operation" when it is broken. Touches no database.
void validate_merge_book_id(std::string_view book_id);

// "ui/superseded" first when the projections are stale, then "ui/invalid-target" for an offset above
// 1,000,000 or a limit outside 1..50. Every group is stepped (for `total`); only the page's rows are read.
DuplicateGroupPage page_duplicate_groups(sql::Connection& conn, std::uint64_t offset, std::uint64_t limit);

// The preview of the group the book belongs to (any member gives the same one); nothing when the book has
// no live digest or no duplicate. "reader/book-not-found" "Book not found" for an id without a book row,
// "ui/unavailable" for a group of more than 1001 members. Opens no transaction: the caller's keeps its
// reads on one state.
std::optional<MergePreview> preview_book_merge(sql::Connection& conn, std::string_view book_id);

// Merges the group after checking, inside "BEGIN IMMEDIATE", that the preview still has
// `expected_revision` and that event i is the "book.merged" event of merged member i. A keeper whose
// book file is gone first gets a copy of the first merged member's file that exists, registered with that
// member's MIME type and digest. All or nothing in the database; a copied file stays on disk after a
// rollback, without a live row.
MergeCommitResult merge_duplicate_books(sql::Connection& conn, const std::filesystem::path& data_dir,
                                        std::string_view book_id, std::string_view expected_revision,
                                        std::span<const events::EventRow> events);

// The book an id denotes now: itself while it has a book row, its keeper while it is merged and the keeper
// has a row, nothing otherwise. "ui/superseded" while the projections are stale. The caller checks the id
// rule first.
std::optional<std::string> resolve_merged_book_id(sql::Connection& conn, std::string_view book_id);

// The replies of library_duplicate_groups, library_merge_preview (the preview or null) and
// library_merge_commit.
std::string encode_duplicate_groups_json(const DuplicateGroupPage& page);
std::string encode_merge_preview_json(const std::optional<MergePreview>& preview);
std::string encode_merge_commit_json(const MergeCommitResult& result);

}  // namespace qm::library
