// The resource commands end to end in one process: calls through the dispatch table and the storage
// executor, a real database and blob store, the resource table's files in a folder of the test's own,
// and the application's scripted clock driving expiry. Replies are shown as the page receives them.
#include "commands/resource_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "blobs/blob_store.h"
#include "core/files.h"
#include "json/value.h"
#include "resources/resource_files.h"
#include "resources/resource_test_support.h"
#include "shell/app_builder.h"
#include "app/dispatch_table.h"
#include "support/shell_test_support.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "db/db.h"
#include "support/test_support.h"

namespace qm::commands {
namespace {

using resources::testing::Bytes;
using resources::testing::bytes_of;
using resources::testing::open_files_in;
using shell::testing::shown;

// Takes temporary resources through their whole life by way of the app's dispatch table. A created
// handle receives bytes by appends, is sealed by a commit, and can then be read, saved or handed
// to native code until it is released or expires. Other commands make ready resources from book
// files, covers and picked files. The tests watch the reply text and also the open files in the
// temporary folder, where a leaked resource would show. Binding a resource to a context revision
// needs a proof, which only the derived fixture at the end supplies.
constexpr std::size_t kMiB = 1'048'576;

class ResourceCommandsTest : public ::testing::Test {
 protected:
  // The members are ready before this body runs, so the app exists when the resource table is
  // added to it. The default proof is empty, which leaves the context commands unavailable.
  explicit ResourceCommandsTest(resources::ContextProof proof = {}) {
    std::filesystem::create_directories(temp_dir());
    app.manage<resources::ResourceFiles>(std::move(proof), temp_dir());
  }

  std::filesystem::path temp_dir() const { return dir.path() / "tmp"; }
  const std::filesystem::path& data() const { return data_dir.path(); }

  std::string call(std::string cmd, const nlohmann::json& args = nlohmann::json::object()) {
    return shown(shell::testing::dispatch(app, shell::testing::call(std::move(cmd), args)));
  }
  // Keeps the typed reply, for callers that need its bytes or raw JSON and not the rendered text
  // that call gives.
  shell::Reply reply(std::string cmd, const nlohmann::json& args) {
    return shell::testing::dispatch(app, shell::testing::call(std::move(cmd), args));
  }
  // Any reply other than bytes is recorded as a failure, so the empty result can't pass unnoticed
  // where a test expects an empty read.
  Bytes read(const std::string& id, std::uint64_t offset, std::uint64_t length) {
    const shell::Reply r = reply("resource_read", {{"id", id}, {"offset", offset}, {"length", length}});
    if (const auto* bytes = std::get_if<shell::OkBytes>(&r)) return bytes->bytes;
    ADD_FAILURE() << shown(r);
    return {};
  }
  // The id and offset travel as headers because the body is the raw chunk. The offset stays a
  // string so that tests can send malformed ones.
  std::string append(const std::string& id, std::string offset, Bytes chunk) {
    shell::InvokeRequest r = shell::testing::call("resource_append");
    r.headers = {{"x-resource-id", id}, {"x-resource-offset", std::move(offset)}};
    r.body = std::move(chunk);
    return shown(shell::testing::dispatch(app, std::move(r)));
  }
  // Also fixes the exact reply text, key order included. On failure it returns an empty id after
  // recording the error.
  std::string created_id() {
    const shell::Reply r = reply("resource_create", nlohmann::json::object());
    const auto* ok = std::get_if<shell::OkJson>(&r);
    if (ok == nullptr) {
      ADD_FAILURE() << shown(r);
      return {};
    }
    const nlohmann::json handle = nlohmann::json::parse(ok->json);
    EXPECT_EQ(ok->json, R"({"id":")" + handle["id"].get<std::string>() + R"(","size":0})");
    return handle["id"];
  }
  // The id of an {id, size, …} reply.
  static std::string id_of(const std::string& shown_reply) {
    // Skips the three characters of "ok ", so the reply must be a successful one; callers that
    // depend on it check that first.
    return nlohmann::json::parse(shown_reply.substr(3))["id"].get<std::string>();
  }
  // With no cover key the third parameter stays unbound, which SQLite stores as NULL.
  void add_book(std::string_view id, std::string_view cover_status = "unchecked",
                std::optional<std::string_view> cover_blob_key = std::nullopt) {
    db.with([&](sql::Connection& conn) {
      sql::Statement st = conn.prepare(
          "INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at, cover_status, "
          "cover_blob_key) VALUES (?1, 'T', 'A', 'epub', 'f.epub', 1, 'now', 'now', ?2, ?3)");
      st.bind(1, id).bind(2, cover_status);
      if (cover_blob_key) st.bind(3, *cover_blob_key);
      st.run();
    });
  }
  // Goes through the blob store's own function, so that the database row and the file on disk
  // belong together.
  void store_blob(std::string_view key, std::string_view content, std::optional<std::string_view> mime) {
    db.with([&](sql::Connection& conn) {
      blobs::store_blob_bytes(conn, data(), key, mime, bytes_of(content));
    });
  }
  // Moves the clock the app reads, so expiry can be tested without waiting.
  void advance(std::chrono::seconds s) { t->clock->advance(s); }

  // The folder comes first because the app and the database are built from its path. The app must
  // precede the references below it, which point at objects it holds.
  shell::testing::TempDir dir;
  std::unique_ptr<shell::testing::TestApp> t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  shell::App& app = *t->app;
  storage::OpenedDatabase opened = storage::open_database(dir.path() / "appdata");
  storage::DataDir& data_dir = app.manage<storage::DataDir>(opened.data_dir);
  storage::Db& db = app.manage<storage::Db>(std::move(opened.connection));
};

TEST_F(ResourceCommandsTest, AppendOffsetsHeadersAndBodies) {
  const std::string id = created_id();
  EXPECT_EQ(append(id, "0", bytes_of("hello")), "ok 5");
  // An append must start at the current size. With 5 bytes present, repeating the first chunk at 0
  // is refused and not written twice.
  EXPECT_EQ(append(id, "0", bytes_of("hello")), "error ui/invalid-target Resource is sealed or append offset changed");
  // A leading plus sign is accepted, so "+5" means 5 and the size becomes 6.
  EXPECT_EQ(append(id, "+5", bytes_of("!")), "ok 6");
  // The last value is 2^64, one more than an unsigned 64-bit offset can hold. Each of the three is
  // treated like a missing header.
  for (const char* bad : {"-0", "", "18446744073709551616"})
    EXPECT_EQ(append(id, bad, bytes_of("x")), "error ui/invalid-target Missing resource offset") << '"' << bad << '"';
  // The offset is right, but the chunk is one byte over 1 MiB. It adds nothing, as the later read
  // still finds the six bytes of "hello!".
  EXPECT_EQ(append(id, "6", Bytes(kMiB + 1)), "error ui/invalid-target Resource append requires a binary body");
  EXPECT_EQ(append("unknown", "0", bytes_of("x")), "error fs/not-found Resource expired or released");

  // The headers are valid here, so it is the JSON body alone that gets the request refused.
  shell::InvokeRequest json_body = shell::testing::call("resource_append", {{"bytes", {1, 2}}});
  json_body.headers = {{"x-resource-id", id}, {"x-resource-offset", "6"}};
  EXPECT_EQ(shown(shell::testing::dispatch(app, std::move(json_body))),
            "error ui/invalid-target Resource append requires a binary body");
  // A missing id header is answered like an unknown id, not as a malformed request.
  shell::InvokeRequest no_id = shell::testing::call("resource_append");
  no_id.body = bytes_of("x");
  EXPECT_EQ(shown(shell::testing::dispatch(app, std::move(no_id))), "error fs/not-found Resource expired or released");

  EXPECT_EQ(call("resource_commit", {{"id", id}}), "ok null");
  // Committing a sealed resource again succeeds and changes nothing, so a caller may repeat it.
  EXPECT_EQ(call("resource_commit", {{"id", id}}), "ok null");
  EXPECT_EQ(read(id, 0, 100), bytes_of("hello!"));
  EXPECT_EQ(call("resource_commit", {{"id", "never-made"}}), "error fs/not-found Resource expired or released");
  // A negative offset fails while the arguments are read, before any look at the resource, and so
  // has the "text" form.
  EXPECT_EQ(call("resource_read", {{"id", id}, {"offset", -1}, {"length", 1}}),
            "text invalid args `offset` for command `resource_read`: invalid value: integer `-1`, expected u64");
}

TEST_F(ResourceCommandsTest, OneResourceReachesOneGibibyteExactly) {
  const std::string id = created_id();
  const Bytes chunk(kMiB, 0x5a);
  // 1024 chunks of 1,048,576 bytes make exactly 1,073,741,824. The ASSERT stops at the first bad
  // reply, since every later offset would be wrong too.
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(append(id, std::to_string(i * kMiB), chunk), "ok " + std::to_string((i + 1) * kMiB)) << i;
  // The limit itself is allowed and one byte more is not. The refusal does no harm to the
  // resource, which is committed and read next.
  EXPECT_EQ(append(id, "1073741824", bytes_of("x")), "error ui/unavailable Temporary resource quota exceeded");
  EXPECT_EQ(call("resource_commit", {{"id", id}}), "ok null");
  // Ten bytes are asked for three bytes before the end, and the read is cut to those three.
  EXPECT_EQ(read(id, 1073741824 - 3, 10), Bytes(3, 0x5a));
  EXPECT_EQ(call("resource_release", {{"id", id}}), "ok null");
  EXPECT_EQ(open_files_in(temp_dir()), 0u);
}

TEST_F(ResourceCommandsTest, SixtyFiveLiveHandles) {
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(created_id());
  // The 64 handles are empty, so the quota reached here is on their number and not on their bytes.
  EXPECT_EQ(call("resource_create"), "error ui/unavailable Temporary resource quota exceeded");
  EXPECT_EQ(call("resource_release", {{"id", ids[10]}}), "ok null");
  // Releasing a handle twice, or one that never existed, also answers "ok null", so cleanup code
  // need not track what is already gone.
  EXPECT_EQ(call("resource_release", {{"id", ids[10]}}), "ok null");
  EXPECT_EQ(call("resource_release", {{"id", "unknown"}}), "ok null");
  // The release freed one place, and the repeated ones did not disturb the count.
  EXPECT_NE(created_id(), "");
}

TEST_F(ResourceCommandsTest, ReadRanges) {
  const std::string id = created_id();
  // Reading before the commit is refused with the same message as a range beyond the end.
  EXPECT_EQ(call("resource_read", {{"id", id}, {"offset", 0}, {"length", 1}}),
            "error ui/invalid-target Resource is not sealed or range is invalid");
  append(id, "0", bytes_of("0123456789"));
  call("resource_commit", {{"id", id}});
  // An offset equal to the size, 10, is a valid read of nothing, while 11 below is an error. A
  // reader can thus go on until it gets an empty chunk.
  EXPECT_EQ(read(id, 10, 5), Bytes{});
  EXPECT_EQ(read(id, 4, 100), bytes_of("456789"));
  EXPECT_EQ(call("resource_read", {{"id", id}, {"offset", 11}, {"length", 1}}),
            "error ui/invalid-target Resource is not sealed or range is invalid");
  // The limit is on the length asked for, so 1 MiB plus one byte is refused although only ten
  // bytes exist.
  EXPECT_EQ(call("resource_read", {{"id", id}, {"offset", 0}, {"length", 1048577}}),
            "error ui/invalid-target Resource read exceeds 1 MiB");
}

TEST_F(ResourceCommandsTest, AnHourAfterRegistrationTheHandleIsGone) {
  const std::string id = created_id();
  append(id, "0", bytes_of("short-lived"));
  call("resource_commit", {{"id", id}});
  // One second short of the hour the handle still works. This read does not prolong its life: one
  // more second, 3600 from registration, ends it.
  advance(std::chrono::seconds(3599));
  EXPECT_EQ(read(id, 0, 5), bytes_of("short"));
  EXPECT_EQ(open_files_in(temp_dir()), 1u);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(call("resource_read", {{"id", id}, {"offset", 0}, {"length", 5}}),
            "error fs/not-found Resource expired or released");
  EXPECT_EQ(open_files_in(temp_dir()), 0u) << "its temporary file is gone";
  EXPECT_EQ(call("resource_commit", {{"id", id}}), "error fs/not-found Resource expired or released");
  // An expired handle can still be released without an error, just like one released before.
  EXPECT_EQ(call("resource_release", {{"id", id}}), "ok null");
}

TEST_F(ResourceCommandsTest, OpenBook) {
  add_book("b1");
  store_blob("bookfile:b1", "the book's bytes", "application/epub+zip");
  const std::string opened = call("resource_open_book", {{"bookId", "b1"}});
  ASSERT_TRUE(opened.starts_with("ok {\"id\":\"")) << opened;
  // "the book's bytes" is 16 bytes long, and the size is known as soon as the resource is opened.
  EXPECT_TRUE(opened.ends_with("\",\"size\":16}")) << opened;
  const std::string id = id_of(opened);

  // The resource is a copy: a new file for the book's blob changes nothing of what is read.
  store_blob("bookfile:b1", "replaced content of another length", "application/epub+zip");
  EXPECT_EQ(read(id, 0, 100), bytes_of("the book's bytes"));

  // An unknown book is an error, whereas a known book with no usable file gives null, as the next
  // three cases show.
  EXPECT_EQ(call("resource_open_book", {{"bookId", "nope"}}), "error fs/not-found Book no longer exists");
  add_book("b2");
  EXPECT_EQ(call("resource_open_book", {{"bookId", "b2"}}), "ok null") << "no book file blob";
  store_blob("bookfile:b2", "x", std::nullopt);
  db.with([&](sql::Connection& conn) { blobs::delete_blob_object(conn, data(), "bookfile:b2"); });
  EXPECT_EQ(call("resource_open_book", {{"bookId", "b2"}}), "ok null") << "a deleted book file blob";
  store_blob("bookfile:b2", "x", std::nullopt);
  // Removes the file behind the store's back while its row stays. The key's colon appears as %3A
  // in the file name.
  std::filesystem::remove(data() / "blobs" / "bookfile%3Ab2");
  EXPECT_EQ(call("resource_open_book", {{"bookId", "b2"}}), "ok null") << "a blob whose file is missing";
  EXPECT_EQ(call("resource_open_book", nlohmann::json::object()),
            "text invalid args `bookId` for command `resource_open_book`: command resource_open_book missing required "
            "key bookId");
}

// A cover opens only if the book's status is "ready" and its key leads to a stored blob. Each book
// below differs from that in one respect, and "untyped" lacks only the blob's MIME type.
TEST_F(ResourceCommandsTest, OpenCover) {
  store_blob("cover:c1", "png bytes", "image/png");
  store_blob("cover:c2", "no type", std::nullopt);
  add_book("ready", "ready", "cover:c1");
  add_book("untyped", "ready", "cover:c2");
  add_book("unchecked", "unchecked", "cover:c1");
  add_book("legacy", "legacy", "cover:c1");
  add_book("no-key", "ready");
  add_book("gone", "ready", "cover:missing");

  const std::string opened = call("resource_open_cover", {{"bookId", "ready"}});
  ASSERT_TRUE(opened.starts_with("ok {\"id\":\"")) << opened;
  EXPECT_TRUE(opened.ends_with("\",\"size\":9,\"mimeType\":\"image/png\"}")) << opened;
  EXPECT_EQ(read(id_of(opened), 0, 9), bytes_of("png bytes"));
  // A blob without a MIME type still opens and is reported as application/octet-stream.
  EXPECT_TRUE(call("resource_open_cover", {{"bookId", "untyped"}}).ends_with("\"mimeType\":\"application/octet-stream\"}"));
  for (const char* book : {"unchecked", "legacy", "no-key", "gone"})
    EXPECT_EQ(call("resource_open_cover", {{"bookId", book}}), "ok null") << book;
  // The code differs from the one resource_open_book gives for an unknown book, though the message
  // is the same.
  EXPECT_EQ(call("resource_open_cover", {{"bookId", "nope"}}), "error reader/book-not-found Book no longer exists");
}

TEST_F(ResourceCommandsTest, OpenPickedFiles) {
  const auto picked = dir.path() / "picked";
  std::filesystem::create_directories(picked / "folder");
  std::ofstream(picked / "notes.txt") << "picked text";
  // An ordinary open of a FIFO for reading waits until a writer appears. None ever does here, so a
  // command that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((picked / "fifo").c_str(), 0600), 0);

  const std::string opened = call("resource_open_file", {{"path", (picked / "notes.txt").string()}});
  EXPECT_TRUE(opened.ends_with("\",\"size\":11}")) << opened;
  EXPECT_EQ(read(id_of(opened), 0, 100), bytes_of("picked text"));
  for (const auto& p : {picked / "folder", picked / "fifo"})
    EXPECT_EQ(call("resource_open_file", {{"path", p.string()}}), "error ui/invalid-target Resource must be a regular file")
        << p;
  // The database is a regular file, so only its place inside the data directory rules it out.
  EXPECT_EQ(call("resource_open_file", {{"path", (data() / "quire-mark.db").string()}}),
            "error ui/invalid-target Resource path lies inside the application data directory");
  EXPECT_EQ(call("resource_open_file", {{"path", (picked / "missing").string()}}),
            "error fs/not-found No such file or directory (os error 2)");
}

TEST_F(ResourceCommandsTest, HandoverToNativeCode) {
  const std::string id = created_id();
  append(id, "0", bytes_of("import me"));
  // Native code may take only sealed resources. The exception is caught by hand so that both its
  // code and its message can be compared.
  try {
    take_resource_for_import(app, id);
    ADD_FAILURE() << "an unsealed handle was handed over";
  } catch (const CommandError& e) {
    EXPECT_EQ(e, CommandError("ui/invalid-target", "Seal the resource before importing"));
  }
  call("resource_commit", {{"id", id}});
  // The descriptor belongs to the caller, so the content stays readable after the handle is
  // released.
  UniqueFd file = take_resource_for_import(app, id);
  EXPECT_EQ(call("resource_release", {{"id", id}}), "ok null");
  EXPECT_EQ(resources::testing::read_rest(file.get()), bytes_of("import me")) << "readable after the release";
  // Assigning an empty descriptor closes the last one open on the temporary file, and only then
  // does the count fall to 0.
  file = UniqueFd();
  EXPECT_EQ(open_files_in(temp_dir()), 0u);
}

TEST_F(ResourceCommandsTest, SaveReplacesOrTouchesNothing) {
  const std::string id = created_id();
  append(id, "0", bytes_of("saved bytes"));
  const auto out = dir.path() / "out";
  std::filesystem::create_directories(out);
  // The old content is longer than the 11 new bytes, so writing over it without truncating would
  // leave a tail that the comparison below would catch.
  std::ofstream(out / "book.epub") << "an older, longer file";
  EXPECT_EQ(call("resource_save", {{"id", id}, {"path", (out / "book.epub").string()}}),
            "error ui/invalid-target Seal the resource before exporting");
  call("resource_commit", {{"id", id}});
  EXPECT_EQ(call("resource_save", {{"id", id}, {"path", (out / "book.epub").string()}}), "ok null");
  EXPECT_EQ(read_file(out / "book.epub"), "saved bytes");
  // An empty path names no folder to write into, and is refused before any file is touched.
  EXPECT_EQ(call("resource_save", {{"id", id}, {"path", ""}}),
            "error ui/invalid-target Export destination has no parent");
  EXPECT_EQ(call("resource_save", {{"id", id}, {"path", (data() / "quire-mark.db").string()}}),
            "error ui/invalid-target Resource path lies inside the application data directory");
  // A missing destination folder is reported and not created.
  EXPECT_EQ(call("resource_save", {{"id", id}, {"path", (dir.path() / "no-folder" / "x").string()}}),
            "error fs/not-found No such file or directory (os error 2)");
  // One entry means that book.epub is alone: neither the successful save nor the refused ones left
  // a working file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 1);
}

TEST_F(ResourceCommandsTest, ContextBindingIsNotAvailableWithoutItsProof) {
  const std::string id = created_id();
  // The handle is live and the arguments are complete, so the refusal comes from the empty proof
  // alone.
  EXPECT_EQ(call("resource_commit_context", {{"id", id}, {"expectedReadRevision", "cbsource1:x:1"}}),
            "error internal resource_commit_context is not available in this build");
}

TEST_F(ResourceCommandsTest, APoisonedTableAnswersDbError) {
  const std::string id = created_id();
  // An exception thrown while the table is held poisons it. The exception still reaches the
  // caller, and each later use of the table is refused, even a release.
  EXPECT_THROW(app.body_state<resources::ResourceFiles>().table.with([](resources::ResourceTable&) -> int {
    throw std::runtime_error("fault inside");
  }),
               std::runtime_error);
  const std::string poisoned = "error db/error storage lock poisoned: poisoned lock: another task failed inside";
  EXPECT_EQ(call("resource_create"), poisoned);
  EXPECT_EQ(call("resource_release", {{"id", id}}), poisoned);
  EXPECT_EQ(append(id, "0", bytes_of("x")), poisoned);
  // The book and its blob have to exist; otherwise the command could answer for a missing book or
  // file and never reach the table.
  add_book("b1");
  store_blob("bookfile:b1", "bytes", std::nullopt);
  EXPECT_EQ(call("resource_open_book", {{"bookId", "b1"}}), poisoned);
  // The native entry point throws and does not reply, so its error is wrapped in a reply to show
  // that it is the same one.
  EXPECT_EQ(shown(shell::Reply{testing_support::error_of([&] { take_resource_for_import(app, id); })}), poisoned);
}

// The script is made before the table that holds its proof.
struct ScriptedProofHolder {
  resources::testing::ScriptedContextProof script_;
};

// Bases are constructed in the order listed, so the script exists when its proof is passed to the
// second base. As a member of this class it would be constructed only after both.
class ContextResourceCommandsTest : protected ScriptedProofHolder, public ResourceCommandsTest {
 protected:
  ContextResourceCommandsTest() : ResourceCommandsTest(script_.proof()) {}
};

TEST_F(ContextResourceCommandsTest, BindReadAndLoseTheProof) {
  const std::string id = created_id();
  append(id, "0", bytes_of(R"({"items":[]})"));
  EXPECT_EQ(call("resource_commit_context", {{"id", id}}),
            "text invalid args `expectedReadRevision` for command `resource_commit_context`: command "
            "resource_commit_context missing required key expectedReadRevision");
  // A revision that is not the current one is refused and leaves the resource unsealed, so the
  // next commit can still bind it.
  EXPECT_EQ(call("resource_commit_context", {{"id", id}, {"expectedReadRevision", "cbsource1:old:0"}}),
            "error memory/conflict Context source proof is no longer current");
  EXPECT_EQ(call("resource_commit_context", {{"id", id}, {"expectedReadRevision", *script_.current}}), "ok null");
  // Unlike a plain commit, binding can't be repeated, even with the same revision.
  EXPECT_EQ(call("resource_commit_context", {{"id", id}, {"expectedReadRevision", *script_.current}}),
            "error ui/invalid-target Cannot rebind a sealed context resource");
  EXPECT_EQ(read(id, 0, 100), bytes_of(R"({"items":[]})"));
  *script_.current = "cbsource1:00000000000000000000000000000000:7";
  // The proof is checked again on use, not just at the commit: once the current revision changes,
  // the sealed bytes can be neither read nor saved.
  EXPECT_EQ(call("resource_read", {{"id", id}, {"offset", 0}, {"length", 1}}),
            "error memory/conflict Context source proof is no longer current");
  EXPECT_EQ(call("resource_save", {{"id", id}, {"path", (dir.path() / "ctx.json").string()}}),
            "error memory/conflict Context source proof is no longer current");
  // Losing the proof does not block the release, so the handle can still be given back.
  EXPECT_EQ(call("resource_release", {{"id", id}}), "ok null");
}

}  // namespace
}  // namespace qm::commands
