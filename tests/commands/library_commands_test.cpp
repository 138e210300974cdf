// The six library commands end to end in one process: a call through the dispatch table, the storage
// executor, a real database and blob folder, and the reply as the page receives it.
#include "commands/library_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/dispatch_table.h"
#include "core/base64.h"
#include "core/sha256.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "db/db.h"
#include "db/query.h"
#include "json/value.h"
#include "shell/app_builder.h"
#include "support/shell_test_support.h"
#include "support/storage_test_app.h"
#include "support/test_images.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;

// Combines the test framework with the storage application, so that each test starts with its own
// empty database and blob folder. Tests send JSON text through `call` or `ok_value` and compare
// replies. Where a state cannot be reached through the commands, they write rows with `exec` and
// read them back through the commands.
struct LibraryCommands : ::testing::Test, shell::testing::StorageTestApp {};

// Leaves out optional fields such as `mimeType`, `starred` and all the cover fields, so replies
// show their defaults. Tests add or erase fields on the returned copy.
Json book_json(std::string_view id) {
  Json b = Json::parse(R"({"title":"T","author":"A","format":"epub","fileName":"t.epub","fileSize":12,)"
                       R"("createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-02T00:00:00.000Z",)"
                       R"("progressPercent":10,"readingStatus":"reading","progress":{"cfi":"/6/2"}})");
  b["id"] = id;
  return b;
}

std::string put_args(const Json& book) { return Json{{"book", book}}.dump(); }

TEST_F(LibraryCommands, PutThenGetAnswersTheBookWith21Keys) {
  EXPECT_EQ(call("library_load"), "ok []");
  EXPECT_EQ(call("library_put_book", put_args(book_json("b1"))), "ok null");
  // The comparison is on text, so key order and number format count: `progressPercent` goes in as
  // 10 and comes back as 10.0, and fields that were not sent appear with their defaults.
  EXPECT_EQ(call("library_get_book", R"({"id":"b1"})"),
            R"(ok {"id":"b1","title":"T","author":"A","format":"epub","fileName":"t.epub","mimeType":"",)"
            R"("fileSize":12,"coverStatus":"unchecked","coverBlobKey":null,"coverLocal":false,"coverVersion":null,)"
            R"("createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-02T00:00:00.000Z","lastOpenedAt":null,)"
            R"("progressPercent":10.0,"readingStatus":"reading","progress":{"cfi":"/6/2"},"starred":false,)"
            R"("collectionId":null,"narrativity":null,"spoilerSensitive":null})");
  const Json got = ok_value("library_get_book", R"({"id":"b1"})");
  EXPECT_EQ(got.size(), 21u);
  EXPECT_FALSE(got.contains("coverUrl"));
  EXPECT_EQ(call("library_get_book", R"({"id":"unknown"})"), "ok null");
  EXPECT_EQ(call("library_get_book", "{}"),
            "text invalid args `id` for command `library_get_book`: command library_get_book missing required key id");
}

TEST_F(LibraryCommands, ADataUrlCoverIsStoredAndShowsInTheList) {
  const auto png = covers::testing::encode_png(covers::testing::solid_image(200, 300, {5, 6, 7, 255}));
  Json book = book_json("b1");
  book["coverUrl"] = "data:image/png;base64," + base64_encode(png);
  // The page's own claim is overruled: the stored image makes the status `ready`, as checked
  // below.
  book["coverStatus"] = "none";
  EXPECT_EQ(call("library_put_book", put_args(book)), "ok null");
  // The blob key is `cover:b1`; in the file name the colon is written as `%3A`.
  EXPECT_TRUE(std::filesystem::exists(data_dir.path() / "blobs" / "cover%3Ab1"));
  const Json list = ok_value("library_load");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["coverStatus"], "ready");
  EXPECT_EQ(list[0]["coverBlobKey"], "cover:b1");
  EXPECT_EQ(list[0]["coverLocal"], true);
  // The version is the SHA-256 of the very bytes that were encoded into the data URL, so a changed
  // image gets a new version.
  EXPECT_EQ(list[0]["coverVersion"], Sha256().update(png).finish_hex());

  Json web = book_json("b2");
  // A web address brings no image bytes along, so the status keeps its default instead of becoming
  // `ready`.
  web["coverUrl"] = "https://example.com/c.png";
  EXPECT_EQ(call("library_put_book", put_args(web)), "ok null");
  EXPECT_EQ(ok_value("library_get_book", R"({"id":"b2"})")["coverStatus"], "unchecked");
}

TEST_F(LibraryCommands, StoredRowsAnswerAsTheyAre) {
  // Writes the row past the command's argument checks: a NULL MIME type must answer as an empty
  // string, and the broken JSON `{` as null progress, without losing the other fields.
  exec("INSERT INTO books (id, title, author, format, file_name, mime_type, file_size, created_at, updated_at, "
       "progress_json) VALUES ('raw', 'T', 'A', 'epub', 'f', NULL, 1, 'c', 'u', '{')");
  const Json b = ok_value("library_get_book", R"({"id":"raw"})");
  EXPECT_EQ(b["mimeType"], "");
  EXPECT_TRUE(b["progress"].is_null());
  EXPECT_EQ(b["title"], "T");
  EXPECT_EQ(b["fileSize"], 1);
  // The text goes into the column without complaint and fails when it is read as an integer. That
  // one row makes the whole list fail.
  exec("UPDATE books SET file_size = 'many' WHERE id = 'raw'");
  EXPECT_TRUE(call("library_load").starts_with("error db/error ")) << call("library_load");
}

TEST_F(LibraryCommands, ArgumentsAreCheckedBeforeAnyStorageWork) {
  // Valid JSON but no whole number, so the refusal comes from reading the arguments, not from the
  // database.
  Json fraction = book_json("b1");
  fraction["fileSize"] = 1.5;
  EXPECT_EQ(call("library_put_book", put_args(fraction)),
            "text invalid args `book` for command `library_put_book`: invalid type: floating point `1.5`, expected i64");
  Json untitled = book_json("b1");
  untitled.erase("title");
  EXPECT_EQ(call("library_put_book", put_args(untitled)),
            "text invalid args `book` for command `library_put_book`: missing field `title`");
  EXPECT_EQ(call("library_put_collection", R"({"collection":{"id":"c","createdAt":"t"}})"),
            "text invalid args `collection` for command `library_put_collection`: missing field `name`");
  // Both lists are still empty, so none of the refused calls left a partial row behind.
  EXPECT_EQ(call("library_load"), "ok []");
  EXPECT_EQ(call("library_list_collections"), "ok []");
}

TEST_F(LibraryCommands, CollectionsAndDuplicateGroups) {
  EXPECT_EQ(call("library_put_collection", R"({"collection":{"id":"c1","name":"Shelf","createdAt":"t1"}})"), "ok null");
  // A collection may also come as an array in the order id, name, creation time. Writing an
  // existing id changes the name but keeps the first creation time: `t1` stays, `t9` is dropped.
  EXPECT_EQ(call("library_put_collection", R"({"collection":["c1","Renamed","t9"]})"), "ok null");
  EXPECT_EQ(call("library_list_collections"), R"(ok [{"id":"c1","name":"Renamed","createdAt":"t1"}])");

  EXPECT_EQ(call("library_duplicate_book_groups"), "ok []");
  Json older = book_json("older");
  older["createdAt"] = "2023-01-01";
  // `newer` is stored first and also sorts first by id, so `older` leading the group below can be
  // due to its creation time alone.
  EXPECT_EQ(call("library_put_book", put_args(book_json("newer"))), "ok null");
  EXPECT_EQ(call("library_put_book", put_args(older)), "ok null");
  // Equal hashes in the blob table are enough to form a group; no book files have to exist on
  // disk.
  exec("INSERT INTO blob_objects (key, kind, sha256, created_at) VALUES "
       "('bookfile:newer', 'book_source', 'same', 'x'), ('bookfile:older', 'book_source', 'same', 'x')");
  EXPECT_EQ(call("library_duplicate_book_groups"),
            R"(ok [[{"id":"older","createdAt":"2023-01-01"},{"id":"newer","createdAt":"2024-01-01T00:00:00.000Z"}]])");
}

}  // namespace
}  // namespace qm::commands
