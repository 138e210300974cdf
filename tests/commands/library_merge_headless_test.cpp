// Import claims, duplicate merges and removal cleanup through `quiremark --headless`, as the web
// application drives them: books and blobs are put in place with library_put_book, put_blob and
// commit_events against the program's own database, and every answer is read off the JSON-lines wire.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "core/sha256.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"
#include "support/test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeer;
using shell::testing::TempDir;

// The reply of a call that succeeded without a result; lookups that find nothing answer the same.
const Json kNull = Json{{"ok", nullptr}};

using testing_support::bytes_of;

// The creation time is the one that matters here: with equal content, the oldest book becomes the
// keeper of a merge.
Json book(std::string_view id, std::string_view created_at) {
  return Json{{"id", id},           {"title", std::string("Title ") + std::string(id)},
              {"author", "Author"}, {"format", "epub"},
              {"fileName", "b.epub"}, {"fileSize", 5},
              {"createdAt", created_at}, {"updatedAt", created_at},
              {"progressPercent", 0}, {"readingStatus", "unread"}};
}

// Counter and device are fixed, so events made here are ordered by `wall` alone and callers must
// pass increasing values.
Json event(std::string_view id, std::string_view type, std::int64_t wall, std::string_view aggregate, Json payload) {
  return Json{{"id", id},
              {"type", type},
              {"hlc", {{"wallMs", wall}, {"counter", 0}, {"deviceId", "web"}}},
              {"aggregateType", "book"},
              {"aggregateId", aggregate},
              {"payload", std::move(payload)}};
}

// Bundles a temporary folder, the program running on it and the path of its blob files, so tests
// can change files behind the program's back. The order of the members matters: `host` and `blobs`
// are built from `root`, and the reverse order of destruction ends `host` before the folder goes.
struct Library {
  TempDir root;
  HeadlessPeer host{root.path()};
  std::filesystem::path blobs = root.path() / "data" / "com.quiremark.app" / "blobs";

  // Books given the same `content` become duplicates of each other. A failed ASSERT leaves this
  // helper but not the calling test, which carries on with the failure recorded.
  void put_book_with_file(std::string_view id, std::string_view created_at, std::string_view content) {
    ASSERT_EQ(host.call("library_put_book", {{"book", book(id, created_at)}}), kNull);
    ASSERT_TRUE(host.call_raw("put_blob", {{"x-blob-key", "bookfile:" + std::string(id)}}, bytes_of(content))
                    .contains("ok"));
  }
};

TEST(LibraryMergeHeadless, ImportClaimsOverTheWire) {
  Library lib;
  HeadlessPeer& host = lib.host;
  EXPECT_EQ(host.call("library_begin_import", {{"bookId", "x"}}),
            error_reply("library/invalid-query", "Import ID must be a fresh UUID"));
  // Braces around the UUID and a form without hyphens are accepted too.
  EXPECT_EQ(host.call("library_begin_import", {{"bookId", "{0f8fad5b-d9cb-469f-a165-70867728950e}"}}), kNull);
  EXPECT_EQ(host.call("library_begin_import", {{"bookId", "1f8fad5bd9cb469fa16570867728950e"}}), kNull);

  // Deleting the blob does not make the ID fresh again: having once held data is enough for the
  // claim to be refused.
  const std::string deleted = "2f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(host.call_raw("put_blob", {{"x-blob-key", "bookfile:" + deleted}}, bytes_of("b")).contains("ok"));
  ASSERT_EQ(host.call("delete_blob", {{"key", "bookfile:" + deleted}}), kNull);
  EXPECT_EQ(host.call("library_begin_import", {{"bookId", deleted}}),
            error_reply("library/book-reappeared", "Import ID already owns data"));

  const std::string staged = "3f8fad5b-d9cb-469f-a165-70867728950e";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next call. It has no database record; the leftover on disk alone blocks the claim.
  std::ofstream(lib.blobs / ("cover%3A" + staged + ".tmp")) << "half a cover";
  EXPECT_EQ(host.call("library_begin_import", {{"bookId", staged}}),
            error_reply("library/book-reappeared", "Import ID already has files"));

  // A claim whose book never came: finishing it removes the bytes written for it.
  const std::string abandoned = "4f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_EQ(host.call("library_begin_import", {{"bookId", abandoned}}), kNull);
  ASSERT_TRUE(host.call_raw("put_blob", {{"x-blob-key", "bookfile:" + abandoned}}, bytes_of("b")).contains("ok"));
  EXPECT_EQ(host.call("library_finish_import", {{"bookId", abandoned}}), kNull);
  EXPECT_EQ(host.call("get_blob_info", {{"key", "bookfile:" + abandoned}}), kNull);
  // Its file goes once the release's commit is on disk: at the latest as the program ends.
  EXPECT_EQ(host.end_input_and_wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(lib.blobs / ("bookfile%3A" + abandoned)));
}

TEST(LibraryMergeHeadless, MergeResolveAndReleaseOverTheWire) {
  Library lib;
  HeadlessPeer& host = lib.host;
  // Three books with equal bytes and rising creation times: `k` is the oldest and is therefore
  // kept, `m1` and `m2` are merged into it.
  lib.put_book_with_file("k", "2024-01-01T00:00:00.000Z", "same");
  lib.put_book_with_file("m1", "2024-01-02T00:00:00.000Z", "same");
  lib.put_book_with_file("m2", "2024-01-03T00:00:00.000Z", "same");

  EXPECT_EQ(host.call("library_duplicate_groups", {{"offset", 0}, {"limit", 10}}),
            (Json{{"ok", {{"groups", {{{"bookId", "k"}, {"title", "Title k"}, {"count", 3}}}}, {"total", 1},
                          {"nextOffset", nullptr}}}}));
  EXPECT_EQ(host.call("library_duplicate_groups", {{"offset", 0}, {"limit", 51}}),
            error_reply("ui/invalid-target", "Invalid duplicate book operation"));
  // Asked through `m2`, the preview still names `k` as the keeper, so any member of the group can
  // stand for it.
  const Json preview = host.call("library_merge_preview", {{"bookId", "m2"}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  EXPECT_EQ(preview["ok"]["keep"],
            (Json{{"id", "k"}, {"title", "Title k"}, {"author", "Author"}, {"createdAt", "2024-01-01T00:00:00.000Z"}}));
  ASSERT_EQ(preview["ok"]["merged"].size(), 2u);
  const std::string revision = preview["ok"]["revision"];
  // The prefix `bmg1:` has 5 characters and the hexadecimal digest 64, which makes 69.
  EXPECT_EQ(revision.size(), 69u);
  // One event for each merged book, all on the keeper's aggregate.
  const Json events = {event("e1", "book.merged", 1000, "k", {{"keepId", "k"}, {"mergedId", "m1"}}),
                       event("e2", "book.merged", 1001, "k", {{"keepId", "k"}, {"mergedId", "m2"}})};

  // Well formed but not the current revision, so the refusal is about the state of the group and
  // not about the format. The event log must stay empty afterwards.
  const std::string stale = "bmg1:" + std::string(64, '0');
  EXPECT_EQ(host.call("library_merge_commit", {{"bookId", "k"}, {"expectedRevision", stale}, {"events", events}}),
            error_reply("ui/superseded", "Duplicate books changed; preview again"));
  EXPECT_EQ(host.call("read_events_since", Json::object()), (Json{{"ok", Json::array()}}));

  // The keeper's file went missing: the merge copies a member's in.
  std::filesystem::remove(lib.blobs / "bookfile%3Ak");
  // The commit also goes through a merged member; the reply names the keeper and a redirect for
  // each book that disappears.
  const Json merged = {{"bookId", "m1"}, {"expectedRevision", revision}, {"events", events}};
  EXPECT_EQ(host.call("library_merge_commit", merged),
            (Json{{"ok",
                   {{"committed", true},
                    {"keepId", "k"},
                    {"redirects", {{{"from", "m1"}, {"to", "k"}}, {{"from", "m2"}, {"to", "k"}}}}}}}));
  EXPECT_EQ(host.call("get_blob_info", {{"key", "bookfile:k"}})["ok"]["sha256"], sha256_hex("same"));
  // Repeating the commit fails differently by book: `k` still exists but the revision is out of
  // date, while `m1` is no longer a book. The log keeps its two events, so neither attempt added
  // anything.
  EXPECT_EQ(host.call("library_merge_commit", {{"bookId", "k"}, {"expectedRevision", revision}, {"events", events}}),
            error_reply("ui/superseded", "Duplicate books changed; preview again"));
  EXPECT_EQ(host.call("library_merge_commit", merged), error_reply("reader/book-not-found", "Book not found"));
  EXPECT_EQ(host.call("read_events_since", Json::object())["ok"].size(), 2u);
  EXPECT_EQ(host.call("library_merge_preview", {{"bookId", "k"}}), kNull);

  EXPECT_EQ(host.call("library_resolve_book", {{"bookId", "m1"}}), (Json{{"ok", "k"}}));
  // At 257 characters the ID is refused as invalid instead of being answered as unknown.
  EXPECT_EQ(host.call("library_resolve_book", {{"bookId", std::string(257, 'a')}}),
            error_reply("ui/invalid-target", "Invalid duplicate book operation"));

  // Release: refused for a current book (nothing deleted) and for a merged book while its keeper exists.
  EXPECT_EQ(host.call("library_release_book_files", {{"ids", {"k", "m1"}}}),
            error_reply("library/book-reappeared", "Refusing to release files belonging to a current book"));
  EXPECT_TRUE(std::filesystem::exists(lib.blobs / "bookfile%3Am1"));
  EXPECT_EQ(host.call("library_release_book_files", {{"ids", {"m1"}}}),
            error_reply("library/cleanup-stale", "Merged assets remain pinned while their keeper exists"));
  EXPECT_EQ(host.call("library_list_removal_cleanup", {{"limit", 101}}),
            error_reply("library/invalid-cleanup-query", "Expected limit 1-100 and an optional book ID cursor"));
  // Both `m1` and `m2` await cleanup. With a limit of 1 the page ends at `m1`, and the cursor
  // names that last item because more follow.
  const Json pending = host.call("library_list_removal_cleanup", {{"limit", 1}});
  ASSERT_EQ(pending["ok"]["items"].size(), 1u) << pending.dump();
  EXPECT_EQ(pending["ok"]["items"][0]["bookId"], "m1");
  EXPECT_EQ(pending["ok"]["nextCursor"], "m1");

  // Removing the keeper lifts the hold on the merged books' files. From here on `m1` resolves to
  // nothing, since its redirect has no living target.
  ASSERT_TRUE(host.call("commit_events", {{"events", {event("e3", "book.removed", 2000, "k", {{"bookId", "k"}})}}})
                  .contains("ok"));
  EXPECT_EQ(host.call("library_resolve_book", {{"bookId", "m1"}}), kNull);
  EXPECT_EQ(host.call("library_release_book_files", {{"ids", {"m1", "k"}}}), kNull);
  // The cursor `k` sorts before `m1` and `m2`, so `m1` would appear here if it were still pending.
  // Its release took it off the list, and `m2` was not part of that request.
  const Json left = host.call("library_list_removal_cleanup", {{"after", "k"}, {"limit", 100}});
  ASSERT_EQ(left["ok"]["items"].size(), 1u) << left.dump();
  EXPECT_EQ(left["ok"]["items"][0]["bookId"], "m2");
  EXPECT_EQ(left["ok"]["items"][0]["title"], "Title m2");
  EXPECT_EQ(left["ok"]["nextCursor"], nullptr);

  // Stale projections: the staged remote event is waiting for its replay.
  ASSERT_TRUE(host.call("stage_remote_events",
                        {{"events", {event("r1", "test.unprojected", 3000, "x", Json::object())}}})
                  .contains("ok"));
  EXPECT_EQ(host.call("library_list_removal_cleanup", {{"limit", 10}}),
            error_reply("library/cleanup-stale", "Wait for projection recovery before releasing book files"));
  EXPECT_EQ(host.call("library_release_book_files", {{"ids", Json::array()}}),
            error_reply("library/cleanup-stale", "Wait for projection recovery before releasing book files"));
  EXPECT_EQ(host.call("library_resolve_book", {{"bookId", "m1"}}),
            error_reply("ui/superseded", "Duplicate books changed; preview again"));

  // The released files go once the release's commit is on disk: at the latest as the program ends.
  EXPECT_EQ(host.end_input_and_wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(lib.blobs / "bookfile%3Am1"));
  EXPECT_FALSE(std::filesystem::exists(lib.blobs / "bookfile%3Ak"));
}

}  // namespace
}  // namespace qm::commands
