// library_stage_import and book_file_size end to end in one process: calls through the dispatch table on
// the blocking pool, a real database and blob folder, the import cache in the application's local data
// folder, book files the tests write themselves (bytes, a pandoc EPUB, a zip-made CBZ, a FIFO), and the
// replies as the page receives them.
#include "commands/import_commands.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <string>

#include "app/dispatch_table.h"
#include "blobs/blob_put_records.h"
#include "blobs/blob_store.h"
#include "core/files.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "core/zip_archive.h"
#include "db/query.h"
#include "desktop/external_open_queue.h"
#include "import/book_import.h"
#include "import/import_session.h"
#include "import/selected_book_file.h"
#include "json/value.h"
#include "resources/resource_files.h"
#include "support/case_folding_folder.h"
#include "support/image_files.h"
#include "support/shell_test_support.h"
#include "support/storage_test_app.h"
#include "support/test_paths.h"
#include "support/test_support.h"
#include "support/zip_writer.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string sha256_of(std::string_view text) {
  return sha256_hex(text);
}

// Each test gets its own folders, database and application state. No ImportSession is managed
// here; the test about claims adds one, and the others stage without a run of their own.
struct ImportCommands : ::testing::Test, shell::testing::StorageTestApp {
  ImportCommands() {
    fs::create_directories(dir.path() / "tmp");
    app.manage<resources::ResourceFiles>(resources::ContextProof{}, dir.path() / "tmp");
    app.manage<desktop::ExternalOpenQueue>();
    fs::create_directories(books());
  }

  fs::path books() const { return dir.path() / "books"; }
  // Not created by this fixture, so a test can first put a link or a mounted folder in its place.
  fs::path blobs() const { return data_dir.path() / "blobs"; }
  fs::path import_cache() const { return app.paths().app_local_data_dir() / import::kImportCacheDirName; }

  fs::path write_book(std::string_view name, std::string_view bytes) {
    const fs::path p = books() / name;
    write_file_atomic(p, bytes);
    return p;
  }
  std::string call(std::string cmd, const Json& args) {
    return StorageTestApp::call(std::move(cmd), args.dump());
  }
  // Optional members come in through extra; the three required ones are written last and win over
  // members of the same name.
  std::string stage(std::string_view id, std::string_view format, const Json& source, Json extra = Json::object()) {
    extra["bookId"] = id;
    extra["format"] = format;
    extra["source"] = source;
    return call("library_stage_import", {{"request", extra}});
  }
  static Json path_source(const fs::path& p) { return {{"kind", "path"}, {"path", p.string()}}; }
  // Builds the whole expected reply, with hash and size taken from the bytes the test wrote.
  // duplicate, title and author are inserted as JSON text, so a string needs its own quotes and a
  // missing value is the word null; cover gets its quotes from the format. For "x" the size is 1.
  static std::string result(std::string_view bytes, std::string_view duplicate, std::string_view title,
                            std::string_view author, std::string_view cover, bool deferred) {
    return fmt::format(R"(ok {{"sha256":"{}","byteSize":{},"duplicateOf":{},"title":{},"author":{},"cover":"{}",)"
                       R"("metadataDeferred":{}}})",
                       sha256_of(bytes), bytes.size(), duplicate, title, author, cover, deferred);
  }
  // Title T and size 1 are the same for all rows and match no staged file, so a test can tell
  // whether an import touched the row. created_at decides which of two books is the older one.
  void add_book(std::string_view id, std::string_view created_at) {
    db.with([&](sql::Connection& conn) {
      auto st = db::prepare_statement(
          conn, "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) "
                "VALUES (?1, 'T', 'A', 'txt', 'f', 1, ?2, ?2)");
      db::execute(st, {id, created_at});
    });
  }
  // sha256, byte_size and whether deleted_at is set, of a blob row; absent without a row.
  std::optional<std::tuple<std::string, std::int64_t, bool>> blob_row(std::string_view key) {
    // Callers rely on the difference between no row, which means it was dropped or never written,
    // and a row whose third value is true, which means it is kept but marked deleted.
    return db.with([&](sql::Connection& conn) {
      auto st = db::prepare_statement(
          conn, "SELECT sha256, byte_size, deleted_at IS NOT NULL FROM blob_objects WHERE key = ?1");
      return db::query_row_optional(st, {key}, [](const db::Row& r) {
        return std::tuple{r.text(0), r.integer(1), r.boolean(2)};
      });
    });
  }
  std::size_t sync_rows(std::string_view key) {
    return db.with([&](sql::Connection& conn) {
      auto st = db::prepare_statement(conn, "SELECT COUNT(*) FROM blob_sync_state WHERE blob_key = ?1");
      return static_cast<std::size_t>(db::query_row(st, {key}, [](const db::Row& r) { return r.count(0); }));
    });
  }
  std::vector<std::string> files_in(const fs::path& folder) const {
    std::vector<std::string> out;
    // A folder that was never made reads as empty, so a test that needs the folder to exist has to
    // check that separately.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Registers the file through the command the page would use and returns its id. The first 3
  // characters, "ok ", are cut off before parsing. EXPECT is used because ASSERT needs a function
  // that returns void.
  std::string resource_of(const fs::path& p) {
    const std::string reply = call("resource_open_file", {{"path", p.string()}});
    EXPECT_TRUE(reply.starts_with("ok ")) << reply;
    return Json::parse(reply.substr(3))["id"];
  }
};

TEST_F(ImportCommands, APathImportRegistersTheBookFileAndLogsItsTimes) {
  const std::string text = "Call me Ishmael.";
  const fs::path book = write_book("moby.txt", text);
  log::Capture capture;
  EXPECT_EQ(stage("b1", "txt", path_source(book), {{"mimeType", "text/plain"}}),
            result(text, "null", "null", "null", "none", false));
  // The key keeps its colon in the database, while the file name has it encoded as %3A.
  EXPECT_EQ(blob_row("bookfile:b1"), std::tuple(sha256_of(text), std::int64_t(text.size()), false));
  EXPECT_EQ(read_file(blobs() / "bookfile%3Ab1"), text);
  EXPECT_EQ(read_file(book), text);  // the user's file is read in place and left alone
  // A single entry means no temporary file is left beside the stored blob.
  EXPECT_EQ(files_in(blobs()), std::vector<std::string>{"bookfile%3Ab1"});

  std::vector<log::Record> lines;
  for (auto& r : capture.records())
    if (r.target == import::kImportLogTarget) lines.push_back(r);
  // One import writes one line under this target, whatever else is logged meanwhile.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  // Times vary and are matched as digits, except extraction, which is 0 for plain text. The 16
  // bytes are the length of the sentence above, and the pattern has to match the whole message.
  EXPECT_TRUE(std::regex_match(lines[0].message,
                               std::regex(R"(staged txt import b1 \(16 bytes\): store \d+ ms, extract 0 ms, cover \d+ ms → None)")))
      << lines[0].message;

  // A file: URL of the same file is read in place too.
  EXPECT_EQ(stage("b2", "txt", {{"kind", "path"}, {"path", "file://" + book.string()}}),
            result(text, "null", "null", "null", "none", false));
}

TEST_F(ImportCommands, TheSameBytesUnderASecondIdAnswerTheFirstBookAndStoreNoCopy) {
  const std::string text = "same bytes";
  EXPECT_EQ(stage("b1", "txt", path_source(write_book("a.txt", text))),
            result(text, "null", "null", "null", "none", false));
  // The stage alone does not make b1 a book that others can duplicate; this row does.
  add_book("b1", "2024-01-02T00:00:00.000Z");
  add_book("b0", "2024-01-03T00:00:00.000Z");  // a younger book without a file takes no part
  // The text is no EPUB, yet metadataDeferred is false: for a duplicate no reader is run, and the
  // cover is answered as deferred.
  EXPECT_EQ(stage("b2", "epub", path_source(write_book("b.epub", text))),
            result(text, R"("b1")", "null", "null", "deferred", false));
  EXPECT_FALSE(blob_row("bookfile:b2"));
  EXPECT_EQ(files_in(blobs()), std::vector<std::string>{"bookfile%3Ab1"});
  // The importing id would never find itself, but a stored book's id is no import's to stage under.
  EXPECT_EQ(stage("b1", "txt", path_source(write_book("a.txt", text))),
            "error library/book-reappeared Import ID already owns data");
}

TEST_F(ImportCommands, ADuplicateWhoseOlderFileIsGoneGetsTheNewBytesUnderTheOlderKey) {
  const std::string text = "lost and found";
  EXPECT_EQ(stage("b1", "txt", path_source(write_book("a.txt", text))),
            result(text, "null", "null", "null", "none", false));
  add_book("b1", "2024-01-02T00:00:00.000Z");
  db.with([&](sql::Connection& conn) {
    blobs::delete_blob_object(conn, data_dir.path(), "bookfile:b1");
    // The file goes once the delete's commit is on disk.
    blobs::database_log_on_disk(conn);
  });
  // Makes sure the case is the intended one: the row of the older book is there, its file is not.
  ASSERT_FALSE(fs::exists(blobs() / "bookfile%3Ab1"));
  // b1 is still reported as the duplicate, so the hash of a deleted blob is enough to find the
  // older book.
  EXPECT_EQ(stage("b2", "txt", path_source(write_book("b.txt", text))),
            result(text, R"("b1")", "null", "null", "deferred", false));
  EXPECT_EQ(read_file(blobs() / "bookfile%3Ab1"), text);
  // The row is live again, with its deletion mark cleared, and b2 gets no row of its own.
  EXPECT_EQ(blob_row("bookfile:b1"), std::tuple(sha256_of(text), std::int64_t(text.size()), false));
  EXPECT_FALSE(blob_row("bookfile:b2"));
}

TEST_F(ImportCommands, AStageUnderAnIdTheImportDoesNotOwnIsRefusedBeforeAnythingIsWritten) {
  // Gives the imports of this test an owner name to compare with the claims in
  // book_import_cleanup.
  app.manage<import::ImportSession>(std::string("this-run"));
  // b1 is a stored book whose bytes are also older b0's; c1 is claimed by an import of another run.
  const std::string text = "a stored book";
  EXPECT_EQ(stage("b0", "txt", path_source(write_book("b0.txt", text))),
            result(text, "null", "null", "null", "none", false));
  add_book("b0", "2024-01-01T00:00:00.000Z");
  db.with([&](sql::Connection& conn) {
    // Stored through the blob layer, because a stage of b1 would be answered as a duplicate of b0
    // and leave no file under b1.
    blobs::store_blob_bytes(conn, data_dir.path(), "bookfile:b1", "text/plain", testing_support::bytes_of(text));
    auto claim = db::prepare_statement(conn, "INSERT INTO book_import_cleanup(book_id, owner) VALUES ('c1', 'earlier-run')");
    db::execute(claim, {});
  });
  add_book("b1", "2024-01-02T00:00:00.000Z");
  // Holds hash, size and deletion mark from before the refused stages, to be compared after each
  // of them.
  const auto stored_row = blob_row("bookfile:b1");
  ASSERT_TRUE(stored_row);

  const fs::path other = write_book("other.txt", "other bytes");
  const Json blob{{"kind", "blob"}};
  struct Case {
    std::string_view id;
    Json source;
  } cases[] = {
      {"b1", path_source(other)},
      {"b1", {{"kind", "resource"}, {"id", resource_of(other)}}},
      {"b1", blob},  // its bytes are b0's: a duplicate would drop the stored book's file
      {"c1", path_source(other)},
      {"c1", blob},
  };
  // File and row are checked inside the loop, so a case that damages the stored book is named in
  // the failure.
  for (const auto& c : cases) {
    EXPECT_EQ(stage(c.id, "txt", c.source), "error library/book-reappeared Import ID already owns data")
        << c.id << " " << c.source.dump();
    EXPECT_EQ(read_file(blobs() / "bookfile%3Ab1"), text) << c.id << " " << c.source.dump();
    EXPECT_EQ(blob_row("bookfile:b1"), stored_row) << c.id << " " << c.source.dump();
  }
  EXPECT_FALSE(blob_row("bookfile:c1"));
  EXPECT_EQ(files_in(blobs()), (std::vector<std::string>{"bookfile%3Ab0", "bookfile%3Ab1"}));
  // The resource case is refused before its bytes are copied into the cache.
  EXPECT_TRUE(files_in(import_cache()).empty());
  // The row still has the title and size add_book gave it, so the refused imports did not update
  // the book either.
  EXPECT_EQ(db.with([](sql::Connection& conn) {
              auto st = db::prepare_statement(conn, "SELECT title || '/' || file_size FROM books WHERE id = 'b1'");
              return db::query_row(st, {}, [](const db::Row& r) { return r.text(0); });
            }),
            "T/1");

  // This run's own claim is the import's to stage under.
  db.with([&](sql::Connection& conn) {
    // The owner is the name the session was given, which is the one difference from the refused
    // claim on c1.
    auto claim = db::prepare_statement(conn, "INSERT INTO book_import_cleanup(book_id, owner) VALUES ('d1', 'this-run')");
    db::execute(claim, {});
  });
  EXPECT_EQ(stage("d1", "txt", path_source(other)), result("other bytes", "null", "null", "null", "none", false));
}

TEST_F(ImportCommands, AResourceIsStagedThroughTheImportCacheWhichIsLeftEmpty) {
  const std::string text = "<html><body>resource</body></html>";
  const std::string id = resource_of(write_book("r.html", text));
  EXPECT_EQ(stage("b1", "html", {{"kind", "resource"}, {"id", id}}),
            result(text, "null", "null", "null", "none", false));
  EXPECT_EQ(read_file(blobs() / "bookfile%3Ab1"), text);
  // files_in also answers an empty list for a missing folder, so this line shows that the cache
  // was really made and then emptied.
  EXPECT_TRUE(fs::is_directory(import_cache()));
  EXPECT_EQ(files_in(import_cache()), std::vector<std::string>{});
  // An id that never existed gets the same answer as one that has expired.
  EXPECT_EQ(stage("b2", "html", {{"kind", "resource"}, {"id", "nope"}}),
            "error fs/not-found Resource expired or released");
}

TEST_F(ImportCommands, BlobSourcesAreTakenInPlaceAndMovedOrDroppedWhenTheyDuplicate) {
  const std::string text = "staged by the page";
  const auto bytes = std::vector<std::uint8_t>(text.begin(), text.end());
  // Puts the bytes under the key before the stage, with no mime type, as a blob source expects to
  // find them.
  auto put = [&](std::string_view key) {
    db.with([&](sql::Connection& conn) { blobs::store_blob_bytes(conn, data_dir.path(), key, std::nullopt, bytes); });
  };
  const Json blob{{"kind", "blob"}};
  // Nothing was put under b9, so there is no blob to take; the reply names the key it looked for.
  EXPECT_EQ(stage("b9", "txt", blob), "error internal stage import: no staged bytes under bookfile:b9");

  put("bookfile:b1");
  // No second file appears: the blob already lies under the key the import would use.
  EXPECT_EQ(stage("b1", "txt", blob), result(text, "null", "null", "null", "none", false));
  EXPECT_EQ(files_in(blobs()), std::vector<std::string>{"bookfile%3Ab1"});
  add_book("b1", "2024-01-02T00:00:00.000Z");

  // The older book's file is live: the staged blob is marked deleted, its file removed.
  put("bookfile:b2");
  EXPECT_EQ(stage("b2", "txt", blob), result(text, R"("b1")", "null", "null", "deferred", false));
  // The row stays with its hash and size and is only marked deleted, unlike b3 below, whose row is
  // gone because its file went to another key.
  EXPECT_EQ(blob_row("bookfile:b2"), std::tuple(sha256_of(text), std::int64_t(text.size()), true));
  EXPECT_EQ(sync_rows("bookfile:b2"), 0u);
  // The file is removed once the delete is on disk, so the folder is listed after this call.
  db.with([](sql::Connection& conn) { blobs::database_log_on_disk(conn); });
  EXPECT_EQ(files_in(blobs()), std::vector<std::string>{"bookfile%3Ab1"});

  // The older book's file is gone: the staged file is renamed to its key, the staged rows dropped.
  db.with([&](sql::Connection& conn) { blobs::delete_blob_object(conn, data_dir.path(), "bookfile:b1"); });
  put("bookfile:b3");
  EXPECT_EQ(stage("b3", "txt", blob), result(text, R"("b1")", "null", "null", "deferred", false));
  EXPECT_FALSE(blob_row("bookfile:b3"));
  EXPECT_EQ(sync_rows("bookfile:b3"), 0u);
  // The row of b1 is live again with the same hash and size, now backed by the file that was
  // staged for b3.
  EXPECT_EQ(blob_row("bookfile:b1"), std::tuple(sha256_of(text), std::int64_t(text.size()), false));
  EXPECT_EQ(files_in(blobs()), std::vector<std::string>{"bookfile%3Ab1"});
  EXPECT_EQ(read_file(blobs() / "bookfile%3Ab1"), text);
}

TEST_F(ImportCommands, TheFormatWordChoosesTheReaderExactly) {
  // Neither the file name nor the content belongs to one of the formats, so the format word is
  // what decides the outcome.
  const std::string text = "plain words";
  const fs::path book = write_book("any.bin", text);
  struct Case {
    std::string_view format, cover;
    bool deferred;
  } cases[] = {
      {"pdf", "deferred", true},   // the empty reader: success with nothing, still deferred
      {"PDF", "deferred", true},   // no reader
      {"EPUB", "deferred", true},  // no reader: the word is compared exactly
      {"azw", "deferred", true},   {"txt", "none", false}, {"html", "none", false},
  };
  // Each case has a new id and no row in books is added, so none of them is answered as a
  // duplicate of an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(stage(fmt::format("f{}", n++), c.format, path_source(book)),
              result(text, "null", "null", "null", c.cover, c.deferred))
        << c.format;
  }
}

TEST_F(ImportCommands, RealBooksGiveTitleAuthorAndAStoredCover) {
  const std::string cover = testing_support::jpeg_file(600, 900);
  write_file_atomic(books() / "cover.jpg", std::string_view(cover));
  write_file_atomic(books() / "page1.png", std::string_view(testing_support::png_file(400, 600)));
  const std::string script = std::string(QM_TEST_SOURCE_DIR) + "/support/make_pandoc_books.sh";
  // The script fills the folder with books and zip adds the comic. The parts are joined with &&,
  // so status 0 means that both worked; without the tools the test fails here and not later with a
  // missing file. Paths are quoted for the shell.
  ASSERT_EQ(std::system(fmt::format("'{}' '{}' '{}' >/dev/null && cd '{}' && zip -q comic.cbz page1.png", script,
                                    books().string(), (books() / "cover.jpg").string(), books().string())
                            .c_str()),
            0);
  // The file is made anew on each run, so the expected hash and size are computed from what is on
  // disk.
  const std::string epub = read_file(books() / "book-epub3.epub");
  EXPECT_EQ(stage("e1", "epub", path_source(books() / "book-epub3.epub")),
            result(epub, "null", R"("The Quiet Harbour")", R"("Ada Lovelace")", "ready", false));
  EXPECT_TRUE(blob_row("cover:e1"));
  // The archive holds one picture and nothing that names a title or an author, so both are null
  // while the page gives the cover.
  const std::string comic = read_file(books() / "comic.cbz");
  EXPECT_EQ(stage("c1", "cbz", path_source(books() / "comic.cbz")),
            result(comic, "null", "null", "null", "ready", false));
  EXPECT_TRUE(fs::exists(blobs() / "cover%3Ac1"));

  // A reader that fails is no failure of the import: metadata deferred, one warn line.
  log::Capture capture;
  EXPECT_EQ(stage("x1", "epub", path_source(write_book("broken.epub", "not a zip"))),
            result("not a zip", "null", "null", "null", "deferred", true));
  std::vector<std::string> warnings;
  for (auto& r : capture.records())
    if (r.level == log::Level::Warn && r.target == import::kImportLogTarget) warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the beginning is fixed; after it come the reader's own words about the broken file.
  EXPECT_TRUE(warnings[0].starts_with("native epub metadata extraction failed for x1: ")) << warnings[0];
  // The bytes are stored although no metadata could be read from them.
  EXPECT_TRUE(blob_row("bookfile:x1"));
}

// Every replacement of `from` by `to` in `text`.
std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text. This matters where the replacement contains the
  // search word: the 17-byte title becomes 19 bytes, and a search from the old position would find
  // it again without end. The search word must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST_F(ImportCommands, BooksWhoseMetadataIsNotUtf8KeepTheirTitles) {
  // Books from other tools often carry Latin-1 or cut sequences in their metadata: pandoc's EPUB and
  // FictionBook with such bytes patched into the title (at both ends), the author (at its end) and the
  // description. Each ill-formed sequence reads as U+FFFD and the rest of the text stays.
  write_file_atomic(books() / "meta.md", std::string_view("---\ntitle: The Quiet Harbour\nauthor: Ada Lovelace\n"
                                                          "description: A calm book\nabstract: A calm book\n---\n\n"
                                                          "# One\n\nThe boats lay still.\n"));
  ASSERT_EQ(std::system(fmt::format("cd '{}' && pandoc meta.md -t epub3 -o meta.epub && pandoc meta.md -t fb2 -o meta.fb2",
                                    books().string())
                            .c_str()),
            0);
  const auto patch = [](std::string text) {
    // E9 opens a three-byte sequence in UTF-8 and C3 a two-byte one, but what follows does not
    // continue them; FF and FE do not occur in UTF-8 at all. So each patched place is ill-formed
    // in its own way.
    text = replaced_all(std::move(text), "The Quiet Harbour", "\xE9The Quiet Harbour\xE9");
    text = replaced_all(std::move(text), "Lovelace", "Lovelace\xC3");
    return replaced_all(std::move(text), "A calm book", "A calm\xFF\xFE book");
  };
  // The EPUB taken apart and zipped again in its order, every member patched.
  std::vector<testing_support::ZipMember> members;
  {
    auto archive = ZipArchive::open(UniqueFd(::open((books() / "meta.epub").c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(archive) << archive.error();
    for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
      const auto entry = archive->entry_at(i).value();
      // The name is kept and the content patched. The last value singles out mimetype, which the
      // EPUB container wants uncompressed and first; copying the members in order keeps it first.
      members.push_back({entry.name, patch(archive->read_string(entry).value()), entry.name == "mimetype"});
    }
  }
  // Proves that the patch met the title in at least one member. If pandoc wrote the title in
  // another form, the book would be unpatched and the test would check nothing.
  ASSERT_NE(std::ranges::count_if(members, [](const auto& m) { return m.bytes.find("\xE9The") != std::string::npos; }), 0);
  testing_support::write_zip(books() / "latin.epub", members);
  const std::string fb2 = patch(read_file(books() / "meta.fb2"));
  ASSERT_NE(fb2.find("\xE9The Quiet Harbour\xE9"), std::string::npos);
  write_file_atomic(books() / "latin.fb2", std::string_view(fb2));

  // U+FFFD in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view id, format, file;
  } cases[] = {{"u1", "epub", "latin.epub"}, {"u2", "fb2", "latin.fb2"}};
  for (const auto& c : cases) {
    const std::string reply = stage(c.id, c.format, path_source(books() / c.file));
    ASSERT_TRUE(reply.starts_with("ok ")) << reply;
    const Json staged = Json::parse(reply.substr(3));
    // Both ends carry one replacement character of 3 bytes, so the title grows from 17 to 23 bytes
    // and loses no letter.
    EXPECT_EQ(staged["title"], r + "The Quiet Harbour" + r) << c.file;
    EXPECT_EQ(staged["author"], "Ada Lovelace" + r) << c.file;
    // The reader must have succeeded: a failure would also leave the import standing, but with the
    // metadata deferred.
    EXPECT_EQ(staged["metadataDeferred"], false) << c.file;
  }
}

TEST_F(ImportCommands, AComicWhoseFirstPageIsAStripIsImportedWithoutACover) {
  // Pages of 134,217,728 × 1 pixels, a kilobyte or so on disk: they fit the decode limit, but no cover
  // box shows them, so the book is staged with no cover and nothing of them is decoded.
  const std::string page = testing_support::jpeg_file(600, 900);
  struct Case {
    const char* name;
    covers::testing::Bytes strip;
  } cases[] = {
      {"001.bmp", covers::testing::encode_bmp_rle8(134'217'728, 1, {0, 1}, {{1, 2, 3, 255}})},
      {"001.png", covers::testing::encode_huge_grey1_png(134'217'728, 1)},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = fmt::format("strip{}", ++n);
    const fs::path path = books() / (id + ".cbz");
    // The names put the strip first. The second page is an ordinary picture that could serve as a
    // cover, so the result also shows that the import does not move on to it.
    testing_support::write_zip(path, {{c.name, std::string(c.strip.begin(), c.strip.end())}, {"002.jpg", page}});
    // The cover is "none" and the metadata is not deferred, so this counts as a finished answer
    // and not as a failed reader.
    EXPECT_EQ(stage(id, "cbz", path_source(path)), result(read_file(path), "null", "null", "null", "none", false))
        << c.name;
    EXPECT_FALSE(fs::exists(blobs() / ("cover%3A" + id))) << c.name;
  }
}

TEST_F(ImportCommands, PickedFilesThatCannotBeReadFailBeforeAnythingIsWritten) {
  const fs::path fifo = books() / "pipe.epub";
  // Opening a FIFO for reading blocks until a writer comes, and none ever does here. A stage that
  // simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    Json source;
    std::string want;
  } cases[] = {
      {path_source(fifo), "error internal Failed to open selected book: not a regular file"},
      {path_source(books()), "error internal Failed to open selected book: not a regular file"},
      {path_source(books() / "missing.epub"),
       "error fs/not-found Failed to open selected book: No such file or directory (os error 2)"},
      {{{"kind", "path"}, {"path", "https://example.org/a.epub"}},
       "error internal Failed to open selected book: cannot use a URL to load files on desktop and iOS"},
      {{{"kind", "path"}, {"path", "file://server/a.epub"}}, "error internal Failed to open selected book: invalid file URL"},
  };
  // All cases share one id: a case that left something behind would show up in the checks after
  // the loop.
  for (const auto& c : cases) EXPECT_EQ(stage("b1", "epub", c.source), c.want) << c.source.dump();
  EXPECT_EQ(files_in(blobs()), std::vector<std::string>{});
  EXPECT_FALSE(blob_row("bookfile:b1"));
}

// A book id whose file the backup archive would refuse, or the file system could not hold, is refused
// before anything is written: the rule's words and the key, no file, no row.
TEST_F(ImportCommands, ABookIdWhoseFileTheBackupOrTheFileSystemRefusesIsRefusedBeforeAnythingIsWritten) {
  const fs::path book = write_book("a.txt", "words");
  // The encoded prefix bookfile%3A takes 11 bytes, so 241 letters give a file name of 252 bytes,
  // one over the limit of 251.
  const std::string long_id(241, 'x');
  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"draft.", "error internal Blob key bookfile:draft. is refused: its file blobs/bookfile%3Adraft. is a "
                 "non-portable archive member path"},
      {"note ", "ok"},  // a space is encoded: the file name ends in "%20"
      {long_id, "error internal Blob key bookfile:" + long_id +
                    " is refused: its file name of 252 bytes is longer than the 251 bytes a blob file name may have"},
  };
  for (const auto& c : cases) {
    const std::string reply = stage(c.id, "txt", path_source(book));
    // "ok" marks the case that must pass; its reply goes on with hash and size, so only the
    // beginning is compared.
    if (c.want == "ok") {
      EXPECT_TRUE(reply.starts_with("ok ")) << reply;
      continue;
    }
    EXPECT_EQ(reply, c.want);
    EXPECT_FALSE(blob_row("bookfile:" + c.id)) << c.id;
  }
  // One file, from the accepted id: the refused ones left neither a blob nor a temporary file.
  EXPECT_EQ(files_in(blobs()), std::vector<std::string>{"bookfile%3Anote%20"});
}

// Two imports at once of ids one letter case apart, into a blob folder that folds case: the second name
// would be the first one's file there. One is refused before it writes, and the other's file is whole.
// (The folding folder is a small image: two files of 8 MiB fit it while both copies are under way.)
TEST_F(ImportCommands, TwoImportsAtOnceOfIdsOneLetterCaseApartReplaceNothingWhereTheBlobFolderFoldsCase) {
  testing_support::CaseFoldingFolder fold(dir.path() / "fold");
  // Without a folder that folds case there is nothing to test, so the test is skipped with the
  // reason and not failed.
  if (!fold.ready()) GTEST_SKIP() << fold.reason();
  ASSERT_TRUE(fold.mount_at(blobs())) << fold.kind();
  // Each content is one letter repeated 8388608 times, T or t, so the stored bytes tell whose file
  // it is, and a mixture of the two would change the hash.
  const std::map<std::string, std::string> content = {{"Twin", std::string(std::size_t{8} << 20, 'T')},
                                                      {"twin", std::string(std::size_t{8} << 20, 't')}};
  for (const auto& [id, text] : content) write_book(id + ".txt", text);
  std::map<std::string, std::string> replies;
  std::mutex replies_mu;
  std::vector<std::thread> imports;
  for (const auto& [id, text] : content) {
    // Each thread gets its own copy of the id, since the loop moves on while the thread runs.
    imports.emplace_back([&, id = id] {
      const std::string reply = stage(id, "txt", path_source(books() / (id + ".txt")));
      // Taken after the stage has returned. The lock guards the map alone; held any earlier it
      // would make the imports run one after the other.
      const std::lock_guard hold(replies_mu);
      replies[id] = reply;
    });
  }
  // Both threads have ended before replies is read, so the loop below needs no lock.
  for (std::thread& t : imports) t.join();
  std::vector<std::string> stored;
  for (const auto& [id, reply] : replies) {
    if (reply.starts_with("ok ")) {
      stored.push_back(id);
      continue;
    }
    // Which import wins is left open. The loser's message has to name its own key and the other
    // one.
    const std::string other = id == "Twin" ? "twin" : "Twin";
    EXPECT_TRUE(reply.starts_with("error internal Blob key bookfile:" + id + " differs only in letter case from ") &&
                reply.find("blob key bookfile:" + other) != std::string::npos)
        << reply;
  }
  ASSERT_EQ(stored.size(), 1u) << fold.kind();
  // The name on disk has the winner's letter case, and there is no second or temporary file.
  EXPECT_EQ(files_in(blobs()), std::vector<std::string>{"bookfile%3A" + stored[0]}) << fold.kind();
  // Compared by hash, so a failure prints two short strings and not the 8 MiB contents.
  EXPECT_EQ(sha256_of(read_file(blobs() / ("bookfile%3A" + stored[0]))), sha256_of(content.at(stored[0])));
  EXPECT_EQ(blob_row("bookfile:" + stored[0]),
            std::tuple(sha256_of(content.at(stored[0])), std::int64_t(content.at(stored[0]).size()), false));
}

TEST_F(ImportCommands, AFailedStagingLeavesNoStagingFileAndNoTemporaryBlob) {
  // A blob folder that is a link is refused before a staging file is made there.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link can only be made when the folder that holds it exists.
  fs::create_directories(data_dir.path());
  fs::create_directory_symlink(elsewhere, blobs());
  const std::string id = resource_of(write_book("r.txt", "resource bytes"));
  EXPECT_EQ(stage("b1", "txt", {{"kind", "resource"}, {"id", id}}), "error internal Not a directory (os error 20)");
  // The resource takes its way through the import cache, which must be clean after a failure too.
  EXPECT_EQ(files_in(import_cache()), std::vector<std::string>{});
  // Nothing was written through the link into the folder it points to.
  EXPECT_EQ(files_in(elsewhere), std::vector<std::string>{});
  EXPECT_FALSE(blob_row("bookfile:b1"));
}

TEST_F(ImportCommands, AnExternalEpochThatNoLongerMatchesIsRefusedFirst) {
  const fs::path book = write_book("a.txt", "x");
  // The file itself is readable and the id is free, so the epoch is the only reason to refuse.
  EXPECT_EQ(stage("b1", "txt", path_source(book), {{"externalOpenEpoch", "stale"}}),
            "error ui/unavailable External file request was revoked before native import admission");
  EXPECT_FALSE(blob_row("bookfile:b1"));
}

TEST_F(ImportCommands, TheRequestDecodesInBothFormsAndRefusesMissingMembers) {
  const fs::path book = write_book("a.txt", "x");
  // The request may also be an array of its members in order, with null for the two left out. Two
  // strings in braces become an array as well, so the source is sent as its kind followed by its
  // path.
  EXPECT_EQ(call("library_stage_import", {{"request", {"b1", "txt", nullptr, nullptr, {"path", book.string()}}}}),
            result("x", "null", "null", "null", "none", false));
  // Requests that do not decode are answered as plain text, marked "text", and not as an error
  // with a code like the refusals of the import itself.
  EXPECT_EQ(call("library_stage_import", {{"request", {{"bookId", "b1"}, {"format", "epub"}}}}),
            "text invalid args `request` for command `library_stage_import`: missing field `source`");
  // Three elements are sent, but the message says 4: this is the place of the source counted from
  // 0, as in the five-element request above.
  EXPECT_EQ(call("library_stage_import", {{"request", {"b1", "txt", nullptr}}}),
            "text invalid args `request` for command `library_stage_import`: invalid length 4, expected struct "
            "StageImportRequest with 5 elements");
  EXPECT_EQ(call("library_stage_import",
                 {{"request", {{"bookId", "b1"}, {"format", "epub"}, {"externalOpenEpoch", 12}, {"source", {{"kind", "blob"}}}}}}),
            "text invalid args `request` for command `library_stage_import`: invalid type: integer `12`, expected a string");
  EXPECT_EQ(call("library_stage_import", {{"request", {{"bookId", "b1"}, {"format", "epub"}, {"source", {{"kind", "x"}}}}}}),
            "text invalid args `request` for command `library_stage_import`: unknown variant `x`, expected one of "
            "`path`, `resource`, `blob`");
}

TEST_F(ImportCommands, BookFileSizeReadsOnlyTheFileItsPathNames) {
  // An empty file is an answer, 0, and not a failure.
  const fs::path empty = write_book("empty.txt", "");
  const fs::path some = write_book("some.txt", "12345");
  const fs::path fifo = books() / "pipe.epub";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (books() / "missing.epub").string();
  struct Case {
    std::string path, want;
  } cases[] = {
      {empty.string(), "ok 0"},
      {some.string(), "ok 5"},
      {"file://" + some.string(), "ok 5"},
      {missing, "text Failed to open " + missing + ": No such file or directory (os error 2)"},
      {"https://example.org/a.epub",
       "text Failed to open https://example.org/a.epub: cannot use a URL to load files on desktop and iOS"},
      {fifo.string(), "text Failed to open " + fifo.string() + ": not a regular file"},
  };
  // The messages repeat the path as it was given, including a URL. Here too the FIFO must be
  // refused without waiting for a writer.
  for (const auto& c : cases) EXPECT_EQ(call("book_file_size", {{"path", c.path}}), c.want) << c.path;
}

}  // namespace
}  // namespace qm::commands
