// Duplicate groups, merge previews, merge commits and id resolution over a real database and blob folder:
// the group rules, the revision token, the size limit, every refusal of the commit (and that a refused
// commit writes nothing), the keeper's book file, and the aliases a merge leaves behind.
#include "library/book_merge.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "blobs/blob_store.h"
#include "core/files.h"
#include "core/sha256.h"
#include "events/event_log.h"
#include "events/projection_state.h"
#include "support/library_test_support.h"

namespace qm::library {
namespace {

using events::EventRow;
using testing_support::error_of;
using testing_support::kNoError;

// Expected where a request no longer matches the database: stale projections, an old revision, a
// changed number of members or an event id already taken.
const CommandError kSuperseded = CommandError::ui_superseded("Duplicate books changed; preview again");
// Expected where the request itself breaks a rule, such as a blank id, a page limit out of range
// or an event of the wrong shape.
const CommandError kInvalidTarget = CommandError::ui_invalid_target("Invalid duplicate book operation");

// Builds the shape a commit accepts: the keeper is the aggregate, and the payload has exactly
// keepId and mergedId. The refusal cases below each spoil one part of it.
EventRow merge_event(std::string id, std::string_view keep, std::string_view merged, std::int64_t wall) {
  EventRow e;
  e.id = std::move(id);
  e.type = "book.merged";
  e.hlc = {wall, 0, "device"};
  e.aggregate_type = "book";
  e.aggregate_id = std::string(keep);
  e.payload = {{"keepId", keep}, {"mergedId", merged}};
  return e;
}

// The events the web application builds from a preview.
std::vector<EventRow> events_for(const MergePreview& preview, std::int64_t wall = 1000) {
  // One event per merged member, in the preview's order, which the commit insists on. The id uses
  // the time before it is raised, so m1 and m2 give merge-m1-1000 and merge-m2-1001. Calling this
  // twice with the same preview and time repeats the ids.
  std::vector<EventRow> out;
  for (const library::BookSummary& m : preview.merged) {
    out.push_back(merge_event("merge-" + m.id + "-" + std::to_string(wall), preview.keep.id, m.id, wall));
    ++wall;
  }
  return out;
}

std::vector<std::string> ids_of(const std::vector<library::BookSummary>& books) {
  std::vector<std::string> out;
  for (const auto& b : books) out.push_back(b.id);
  return out;
}

class DuplicateMerge : public testing::LibraryDatabase {
 protected:
  // A book whose book file row (no file) has the digest.
  void book_with_digest(std::string_view id, std::string_view created_at, std::string_view sha) {
    // The digest is passed as SQL text, so the quotes belong to the argument; this lets other
    // callers pass NULL.
    insert_book(id, created_at);
    insert_blob(fmt::format("bookfile:{}", id), fmt::format("'{}'", sha));
  }
  // A book whose book file is stored for real.
  void book_with_file(std::string_view id, std::string_view created_at, std::string_view content) {
    insert_book(id, created_at);
    blobs::store_blob_bytes(conn(), data_dir(), fmt::format("bookfile:{}", id), "application/epub+zip",
                            blobs::testing::bytes_of(content));
  }
  MergePreview preview_of(std::string_view id) {
    std::optional<MergePreview> p = preview_book_merge(conn(), id);
    // ADD_FAILURE records the failure without leaving the function, which returns a value and so
    // cannot use a fatal assertion. The empty preview below lets the test run on instead of
    // reading an empty optional.
    if (!p) ADD_FAILURE() << "no preview for " << id;
    return p.value_or(MergePreview{});
  }
  // Takes a new preview just before committing, so the revision is current; tests of outdated
  // revisions call merge_duplicate_books themselves.
  MergeCommitResult merge(std::string_view id) {
    const MergePreview p = preview_of(id);
    return merge_duplicate_books(conn(), data_dir(), id, p.revision, events_for(p));
  }
  std::int64_t event_count() { return count("SELECT COUNT(*) FROM domain_events"); }
};

TEST_F(DuplicateMerge, GroupsFollowLiveNonEmptyDigestsAndAnyMemberPreviewsTheSame) {
  // Inserted out of order on purpose: the group must come out as c, a, b, by creation time and
  // then by id.
  book_with_digest("b", "2024-01-02", "d1");
  book_with_digest("a", "2024-01-02", "d1");  // same time as b: the smaller id comes first
  book_with_digest("c", "2024-01-01", "d1");
  book_with_digest("solo", "2024-01-01", "d2");
  insert_book("nofile");
  book_with_digest("empty", "2024-01-01", "");
  insert_book("gone");
  // Has the group's own digest, so it would show up as a fourth member if deleted blob rows
  // counted.
  insert_blob("bookfile:gone", "'d1'", "NULL", /*deleted=*/true);
  // A NULL digest is a separate case from the empty one above; neither may form a group.
  exec("INSERT INTO blob_objects (key, kind, sha256, created_at) VALUES ('bookfile:nullsha', 'k', NULL, 'x')");
  insert_book("nullsha");

  const MergePreview p = preview_of("c");
  EXPECT_EQ(p.keep.id, "c");
  EXPECT_EQ(ids_of(p.merged), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.keep.title, "Title c");
  EXPECT_EQ(p.keep.author, "Author");
  EXPECT_EQ(p.keep.created_at, "2024-01-01");
  // Whichever member is asked for, the keeper and the token must agree, since a commit may name
  // any of them.
  for (const char* member : {"a", "b"}) {
    const MergePreview other = preview_of(member);
    EXPECT_EQ(other.revision, p.revision) << member;
    EXPECT_EQ(encode_merge_preview_json(other), encode_merge_preview_json(p)) << member;
  }
  // The token: "bmg1:" and the SHA-256 of [digest, summaries, newest lifecycle event ids].
  const std::string hashed =
      R"(["d1",[{"id":"c","title":"Title c","author":"Author","createdAt":"2024-01-01"},)"
      R"({"id":"a","title":"Title a","author":"Author","createdAt":"2024-01-02"},)"
      R"({"id":"b","title":"Title b","author":"Author","createdAt":"2024-01-02"}],[null,null,null]])";
  // The token hashes this exact JSON text, so a changed member order or added space changes every
  // revision. The three nulls stand for c, a and b, none of which has an event in the log.
  EXPECT_EQ(p.revision, "bmg1:" + sha256_hex(hashed));

  // These books exist but have no duplicates, which gives an empty result; an id without a book is
  // an error instead.
  for (const char* alone : {"solo", "nofile", "empty", "gone", "nullsha"})
    EXPECT_FALSE(preview_book_merge(conn(), alone).has_value()) << alone;
  EXPECT_EQ(error_of([&] { preview_book_merge(conn(), "unknown"); }),
            CommandError::reader_book_not_found("Book not found"));
  EXPECT_EQ(encode_merge_preview_json(std::nullopt), "null");
}

TEST_F(DuplicateMerge, TheRevisionMovesWithTheSummariesAndTheLifecycleEvents) {
  book_with_digest("k", "2024-01-01", "d");
  book_with_digest("m", "2024-01-02", "d");
  const std::string first = preview_of("k").revision;
  exec("UPDATE books SET title = 'Renamed' WHERE id = 'm'");
  const std::string renamed = preview_of("k").revision;
  EXPECT_NE(renamed, first);
  // Only the log's newest import, removal or merge event of a member counts; another type does not.
  EventRow other = merge_event("e-other", "k", "m", 10);
  // With this type the event is no lifecycle event, so the token must stay the same even though
  // the event belongs to m.
  other.type = "book.progressed";
  other.aggregate_id = "m";
  events::append_events_tx(conn(), std::span(&other, 1));
  EXPECT_EQ(preview_of("k").revision, renamed);
  EventRow imported = other;
  // Needs an id of its own, as the log already holds e-other. Its arrival turns m's entry in the
  // hashed list from null into this id.
  imported.id = "e-imported";
  imported.type = "book.imported";
  imported.hlc.wall_ms = 11;
  events::append_events_tx(conn(), std::span(&imported, 1));
  EXPECT_NE(preview_of("k").revision, renamed);
}

TEST_F(DuplicateMerge, AtMost1001MembersArePreviewed) {
  // One transaction around the 1002 inserts spares a commit for each of them.
  conn().exec("BEGIN");
  // All creation times are equal, so the id decides the order, and padding to four digits makes
  // text order match number order: b0999 comes before b1000.
  for (int i = 0; i < 1002; ++i) book_with_digest(fmt::format("b{:04}", i), "2024-01-01", "big");
  conn().exec("COMMIT");
  EXPECT_EQ(error_of([&] { preview_book_merge(conn(), "b0000"); }),
            CommandError::ui_unavailable("At most 1000 duplicate records can be merged at once"));
  // Only the book goes and its blob row stays, so this also shows that a digest without a book is
  // not counted. Left are b0000 to b1000: one keeper and the 1000 others allowed.
  exec("DELETE FROM books WHERE id = 'b1001'");
  const MergePreview p = preview_of("b0500");
  EXPECT_EQ(p.keep.id, "b0000");
  EXPECT_EQ(p.merged.size(), 1000u);
  EXPECT_EQ(p.merged.back().id, "b1000");
}

TEST_F(DuplicateMerge, GroupsArePagedInKeeperIdOrder) {
  // Neither the insertion order nor the ids give the answer away: g3 goes in first, and "-new"
  // sorts before "-old", so the keeper must be chosen by creation time.
  for (const char* g : {"g3", "g1", "g2"}) {
    book_with_digest(fmt::format("{}-old", g), "2024-01-01", g);
    book_with_digest(fmt::format("{}-new", g), "2024-01-02", g);
  }
  book_with_digest("g2-newest", "2024-01-03", "g2");
  // A digest held by one book is no group, so the total stays at 3.
  book_with_digest("single", "2024-01-03", "g4");
  // The next offset is 0 + 2 = 2, which is below the total of 3, so another page follows.
  EXPECT_EQ(encode_duplicate_groups_json(page_duplicate_groups(conn(), 0, 2)),
            R"({"groups":[{"bookId":"g1-old","title":"Title g1-old","count":2},)"
            R"({"bookId":"g2-old","title":"Title g2-old","count":3}],"total":3,"nextOffset":2})");
  // Here 2 + 1 = 3 reaches the total, so there is no next offset.
  EXPECT_EQ(encode_duplicate_groups_json(page_duplicate_groups(conn(), 2, 2)),
            R"({"groups":[{"bookId":"g3-old","title":"Title g3-old","count":2}],"total":3,"nextOffset":null})");
  // An offset at the end gives an empty page rather than an error, and 50 is the largest limit
  // accepted.
  EXPECT_EQ(encode_duplicate_groups_json(page_duplicate_groups(conn(), 3, 50)),
            R"({"groups":[],"total":3,"nextOffset":null})");
  // The highest offset allowed still reports the full total; one more is refused below.
  EXPECT_EQ(page_duplicate_groups(conn(), 1'000'000, 1).total, 3u);

  struct Case {
    const char* rule;
    std::uint64_t offset, limit;
  };
  for (const Case& c : {Case{"offset above 1000000", 1'000'001, 1}, Case{"limit 0", 0, 0}, Case{"limit 51", 0, 51}})
    EXPECT_EQ(error_of([&] { page_duplicate_groups(conn(), c.offset, c.limit); }), kInvalidTarget) << c.rule;
}

TEST_F(DuplicateMerge, StaleProjectionsSupersedeEveryOperation) {
  book_with_digest("k", "2024-01-01", "d");
  book_with_digest("m", "2024-01-02", "d");
  // Must be taken before the flag is set, as a preview is refused afterwards; the commit below
  // then has a valid revision and fails on staleness alone.
  const MergePreview p = preview_of("k");
  events::set_projections_stale(conn(), true);
  EXPECT_EQ(error_of([&] { page_duplicate_groups(conn(), 0, 10); }), kSuperseded);
  EXPECT_EQ(error_of([&] { preview_book_merge(conn(), "k"); }), kSuperseded);
  EXPECT_EQ(error_of([&] { merge_duplicate_books(conn(), data_dir(), "k", p.revision, events_for(p)); }), kSuperseded);
  EXPECT_EQ(error_of([&] { resolve_merged_book_id(conn(), "k"); }), kSuperseded);
  // The id rule comes before the staleness check.
  EXPECT_EQ(error_of([&] { preview_book_merge(conn(), " "); }), kInvalidTarget);
  EXPECT_EQ(event_count(), 0);
}

TEST_F(DuplicateMerge, TheBookIdRuleCountsUtf16Units) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  // 128 characters of two units make exactly 256 units, the limit, though they take 512 bytes. One
  // more "a" makes 257 and is refused, so neither bytes nor code points can be what is counted.
  std::string astral_128;
  for (int i = 0; i < 128; ++i) astral_128 += astral;
  struct Case {
    std::string id;
    bool accepted;
  };
  // The three-byte id is U+3000, a space outside ASCII, and counts as blank. Spaces around other
  // text are accepted.
  for (const Case& c : {Case{std::string(256, 'x'), true}, Case{std::string(257, 'x'), false}, Case{"", false},
                        Case{"   ", false}, Case{"\xE3\x80\x80", false}, Case{astral_128, true},
                        Case{astral_128 + "a", false}, Case{" padded ", true}}) {
    EXPECT_EQ(error_of([&] { validate_merge_book_id(c.id); }), c.accepted ? kNoError : kInvalidTarget)
        << c.id.size() << " bytes";
  }
}

TEST_F(DuplicateMerge, ACommitMergesTheGroupAndARepeatIsRefused) {
  book_with_digest("k", "2024-01-01", "d");
  book_with_digest("m1", "2024-01-02", "d");
  book_with_digest("m2", "2024-01-03", "d");
  // Asked for through m2, a member that will be merged away; the keeper is still k, the oldest.
  const MergePreview p = preview_of("m2");
  const std::vector<EventRow> events = events_for(p);
  EXPECT_EQ(encode_merge_commit_json(merge_duplicate_books(conn(), data_dir(), "m2", p.revision, events)),
            R"({"committed":true,"keepId":"k","redirects":[{"from":"m1","to":"k"},{"from":"m2","to":"k"}]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM book_aliases WHERE keep_id = 'k'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM book_removal_cleanup"), 2);
  EXPECT_EQ(event_count(), 2);

  // The keeper still exists but its group is gone, so the old revision is superseded. Repeating
  // through m2 fails earlier, because that book no longer exists.
  EXPECT_EQ(error_of([&] { merge_duplicate_books(conn(), data_dir(), "k", p.revision, events); }), kSuperseded);
  EXPECT_EQ(error_of([&] { merge_duplicate_books(conn(), data_dir(), "m2", p.revision, events); }),
            CommandError::reader_book_not_found("Book not found"));
  EXPECT_EQ(event_count(), 2);

  EXPECT_EQ(resolve_merged_book_id(conn(), "m1"), "k");
  EXPECT_EQ(resolve_merged_book_id(conn(), "k"), "k");
  // An id that is neither a book nor an alias gives an empty result, not an error as in the
  // preview.
  EXPECT_EQ(resolve_merged_book_id(conn(), "other"), std::nullopt);
  // The keeper merged into an older book carries its aliases along.
  book_with_digest("older", "2023-01-01", "d");
  const MergePreview second = preview_of("k");
  EXPECT_EQ(second.keep.id, "older");
  // The later start time gives the new event its own id, merge-k-2000. The alias of m1 must now
  // point past k to the older book.
  merge_duplicate_books(conn(), data_dir(), "k", second.revision, events_for(second, 2000));
  EXPECT_EQ(resolve_merged_book_id(conn(), "m1"), "older");
  // The alias row alone is not enough: once the book it leads to is gone, m1 resolves to nothing.
  exec("DELETE FROM books WHERE id = 'older'");
  EXPECT_EQ(resolve_merged_book_id(conn(), "m1"), std::nullopt);
}

TEST_F(DuplicateMerge, ARefusedCommitWritesNothing) {
  book_with_digest("k", "2024-01-01", "d");
  book_with_digest("m1", "2024-01-02", "d");
  book_with_digest("m2", "2024-01-03", "d");
  const MergePreview p = preview_of("k");
  const std::vector<EventRow> good = events_for(p);
  using Edit = std::function<void(std::vector<EventRow>&)>;
  struct Case {
    const char* rule;
    Edit edit;
    CommandError expected;
  };
  // A wrong number of events counts as superseded, while the right number with wrong content
  // counts as an invalid target. A taken event id is superseded again, as it depends on the log
  // and not on the event's shape.
  const std::vector<Case> cases = {
      {"one event too few", [](auto& e) { e.pop_back(); }, kSuperseded},
      {"events in another order", [](auto& e) { std::swap(e[0], e[1]); }, kInvalidTarget},
      {"a third payload member", [](auto& e) { e[1].payload["extra"] = 1; }, kInvalidTarget},
      {"another type", [](auto& e) { e[0].type = "book.removed"; }, kInvalidTarget},
      {"an empty id", [](auto& e) { e[0].id.clear(); }, kInvalidTarget},
      {"no aggregate type", [](auto& e) { e[0].aggregate_type.reset(); }, kInvalidTarget},
      {"the merged member as aggregate", [](auto& e) { e[0].aggregate_id = "m1"; }, kInvalidTarget},
      {"keepId not a string", [](auto& e) { e[0].payload["keepId"] = 1; }, kInvalidTarget},
      {"mergedId of another member", [](auto& e) { e[0].payload["mergedId"] = "m2"; }, kInvalidTarget},
      {"an event id already in the log", [](auto& e) { e[1].id = "logged"; }, kSuperseded},
  };
  // Names books outside the group and has a type that is no lifecycle event, so the revision in p
  // stays valid and the cases fail for their own reasons.
  EventRow logged = merge_event("logged", "x", "y", 1);
  logged.type = "test.unprojected";
  events::append_events_tx(conn(), std::span(&logged, 1));
  for (const Case& c : cases) {
    // Each case edits its own copy, so one case's damage does not reach the next.
    std::vector<EventRow> events = good;
    c.edit(events);
    EXPECT_EQ(error_of([&] { merge_duplicate_books(conn(), data_dir(), "k", p.revision, events); }), c.expected)
        << c.rule;
  }
  // A revision from before a member's title changed.
  exec("UPDATE books SET title = 'Renamed' WHERE id = 'm2'");
  EXPECT_EQ(error_of([&] { merge_duplicate_books(conn(), data_dir(), "k", p.revision, good); }), kSuperseded);
  EXPECT_EQ(error_of([&] { merge_duplicate_books(conn(), data_dir(), "", p.revision, good); }), kInvalidTarget);

  // The one event is the "logged" row inserted above, so none of the refused commits added any.
  EXPECT_EQ(event_count(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM book_aliases"), 0);
  // Every refusal must also have closed its transaction; one left open would hold back later
  // writes on this connection.
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(DuplicateMerge, AKeeperWithoutItsFileGetsACopyOfAMembersFile) {
  book_with_file("k", "2024-01-01", "same bytes");
  book_with_file("m1", "2024-01-02", "same bytes");
  book_with_file("m2", "2024-01-03", "same bytes");
  // The colon of the blob key is written as %3A in the file name.
  const auto keeper_file = blob_path("bookfile%3Ak");
  std::filesystem::remove(keeper_file);
  // The row of m1 stays while its file is gone, so the copy has to pass over m1 and take the file
  // of m2.
  std::filesystem::remove(blob_path("bookfile%3Am1"));
  // Marks the row of m2, so the keeper's new mime type reveals which member the copy came from.
  exec("UPDATE blob_objects SET mime_type = 'application/x-member' WHERE key = 'bookfile:m2'");
  merge("k");
  EXPECT_EQ(read_file(keeper_file), "same bytes");
  const auto row = blob_row("bookfile:k");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->sha256, sha256_hex("same bytes"));
  EXPECT_EQ(row->mime_type, "application/x-member");
  // The ten characters of "same bytes".
  EXPECT_EQ(row->byte_size, 10);
  EXPECT_EQ(row->deleted_at, std::nullopt);
  // The merged members' files stay where they are (released later by the removal cleanup).
  EXPECT_TRUE(std::filesystem::exists(blob_path("bookfile%3Am2")));
}

TEST_F(DuplicateMerge, AMergeThatDoesNotCommitLeavesNoCopyUnderTheKeepersName) {
  book_with_file("k", "2024-01-01", "same bytes");
  book_with_file("m", "2024-01-02", "same bytes");
  const auto keeper_file = blob_path("bookfile%3Ak");
  std::filesystem::remove(keeper_file);
  // Kept to show later that the keeper's row is back to, or still at, its state before the
  // attempt.
  const auto before = blob_row("bookfile:k");
  const MergePreview p = preview_of("k");
  // An event of another type under the merge event's id: the log refuses the merge after the copy.
  EventRow taken = events_for(p).front();
  taken.type = "book.progressed";
  taken.aggregate_id = "m";
  events::append_events_tx(conn(), std::span(&taken, 1));
  // Makes sure the added event did not move the token; otherwise the commit would be refused on
  // the revision, before any file was copied, and the test would prove nothing.
  ASSERT_EQ(preview_of("k").revision, p.revision);
  EXPECT_EQ(error_of([&] { merge_duplicate_books(conn(), data_dir(), "k", p.revision, events_for(p)); }), kSuperseded);
  // The database can roll back its rows but not a file, so the copy has to be removed separately
  // when the merge fails.
  EXPECT_FALSE(std::filesystem::exists(keeper_file));
  const auto after = blob_row("bookfile:k");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->sha256, before->sha256);
  EXPECT_EQ(after->mime_type, before->mime_type);
}

}  // namespace
}  // namespace qm::library
