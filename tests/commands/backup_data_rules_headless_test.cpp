// A backup that the program reports written always opens: each data rule the open of an archive reads
// it by, over a small library put in place with the program's own commands through
// `quiremark --headless`. Each state is made by the road that leads there (a command, a peer's batch)
// where one does, else by an edit of the database or of a file, as damage or an earlier build leaves
// them; the export then either refuses it before anything is written, naming the item it concerns, or
// writes an archive that the open accepts. Where a command is the road, the command now refuses the state
// itself (its door), and the same state made by an edit is refused by the export.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "db/query.h"
#include "support/backup_library_test_support.h"
#include "support/headless_peer.h"
#include "support/test_support.h"

namespace qm::commands::data_rules_headless {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeer;
using shell::testing::ok_reply;
using shell::testing::write_library_text;
using testing_support::TempDir;

constexpr std::string_view kExportTask = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kImportTask = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kPassword = "correct horse battery";
const std::string kRegistry = "quire-mark-virtual-books";

Json event(std::string_view id, std::string_view type, std::int64_t wall, std::string_view device, Json payload) {
  return {{"id", id}, {"type", type}, {"hlc", {{"wallMs", wall}, {"counter", 0}, {"deviceId", device}}},
          {"payload", std::move(payload)}};
}
Json collection_event(std::string_view id, std::int64_t wall, std::string_view device) {
  return event(id, "collection.created", wall, device, {{"collectionId", std::string(id) + "-c"}, {"name", "Shelf"}});
}
// A book imported on another device: its file is known only from there.
Json remote_import(std::string_view book, std::int64_t wall, std::string_view sha256 = std::string(64, 'a')) {
  return event(std::string(book) + ":imported", "book.imported", wall, "peer",
               {{"bookId", book},
                {"title", "Elsewhere"},
                {"format", "epub"},
                {"fileName", "e.epub"},
                {"fileSize", 5},
                {"mimeType", "application/epub+zip"},
                {"sourceBlobKey", "bookfile:" + std::string(book)},
                {"sourceSha256", sha256}});
}

// One library of the table: books "b1" and "b2" with their files and covers, a note, the secret "token"
// and the plugins "alpha" and "beta", on a peer of its own.
struct Library {
  TempDir root;
  HeadlessPeer host{root.path()};
  std::string device;

  Library() {
    shell::testing::put_backup_library(host, data_dir());
    device = host.call("local_device_get").at("ok").at("deviceId");
  }
  fs::path data_dir() const { return shell::testing::peer_data_dir(root.path()); }
  void exec(const std::string& sql) const { shell::testing::open_peer_database(root.path()).exec(sql); }
  fs::path out_dir() const {
    const fs::path dir = root.path() / "out";
    fs::create_directories(dir);
    return dir;
  }
  bool no_stage() const {
    const fs::path staging = data_dir() / "backup-staging-v1";
    if (!fs::exists(staging)) return true;
    for (const auto& entry : fs::directory_iterator(staging))
      if (entry.path().filename().string().starts_with("stage-")) return false;
    return true;
  }

  Json commit(const Json& events) { return host.call("commit_events", {{"events", events}}); }
  Json apply_remote(const Json& events, const Json& seqs) {
    return host.call("apply_remote_events", {{"events", events}, {"seqs", seqs}});
  }
  Json set_kv(std::string_view key, std::string_view value) {
    return host.call("set_kv", {{"key", key}, {"value", value}});
  }
  Json capture() {
    return host.call("backup_export_capture", {{"taskId", kExportTask}, {"progress", "__CHANNEL__:7"}});
  }
  Json write(const fs::path& archive) {
    return host.call("backup_export_write",
                     {{"taskId", kExportTask}, {"password", kPassword}, {"destination", archive.string()}});
  }
  Json open(const fs::path& archive) {
    return host.call("backup_import_open", {{"taskId", kImportTask},
                                            {"source", archive.string()},
                                            {"password", kPassword},
                                            {"progress", "__CHANNEL__:8"}});
  }
  // A committed event "x1" (a collection), for the edits of the event rules.
  void committed_event() {
    ASSERT_EQ(commit(Json::array({collection_event("x1", 5000, device)})), ok_reply({{"appended", 1}, {"applied", 1}}));
  }
};

struct RuleCase {
  std::string_view rule;  // the open's rule, by its text
  std::string_view state;
  std::function<void(Library&)> make;
  // The capture's refusal; none when the export writes an archive that the open accepts.
  std::optional<Json> refused;
};

Json incomplete(const std::string& message) { return error_reply("backup/incomplete", message); }

const Json kNotStoredClock = error_reply("internal", "event x2 not stored: invalid event version or logical clock");
const Json kNotStoredIdentity = error_reply("internal", "event x2 not stored: invalid event identity");
const Json kNotStoredPayload = error_reply("internal", "event x2 not stored: event payload must be an object");

std::vector<RuleCase> rule_cases() {
  return {
      {"", "a library of every kind of item", [](Library&) {}, std::nullopt},
      {"backup v2 contains unclosed reading sessions", "a reading session still open",
       [](Library& l) {
         ASSERT_TRUE(l.host
                         .call("reading_session_accrue", {{"bookId", "b1"}, {"localDay", "2024-03-01"},
                                                          {"localHour", 9}, {"deltaMs", 500}, {"atEpochMs", 4000}})
                         .contains("ok"));
       },
       incomplete("close pending reading sessions before backup capture or merge planning")},
      {"invalid event version or logical clock", "a version 2, refused by commit_events; one edited in",
       [](Library& l) {
         Json e = collection_event("x2", 6000, l.device);
         e["schemaVersion"] = 2;
         EXPECT_EQ(l.commit(Json::array({e})), kNotStoredClock);
         e["hlc"]["counter"] = 9007199254740992;
         e.erase("schemaVersion");
         EXPECT_EQ(l.commit(Json::array({e})), kNotStoredClock);
         l.committed_event();
         l.exec("UPDATE domain_events SET schema_version = 2 WHERE id = 'x1'");
       },
       incomplete("invalid event version or logical clock: x1")},
      {"invalid event identity", "a blank origin, refused by commit_events; a peer's blank actor, left out; one "
                                 "edited in",
       [](Library& l) {
         Json e = collection_event("x2", 6000, l.device);
         e["origin"] = "   ";
         EXPECT_EQ(l.commit(Json::array({e})), kNotStoredIdentity);
         Json odd = collection_event("odd", 7000, "peer");
         odd["actorId"] = " ";
         EXPECT_EQ(l.apply_remote(Json::array({odd, collection_event("good", 8000, "peer")}), Json::array({1, 2}))
                       .at("ok")
                       .at("appended"),
                   1);
         l.committed_event();
         l.exec("UPDATE domain_events SET origin = '   ' WHERE id = 'x1'");
       },
       incomplete("invalid event identity: x1")},
      {"invalid event payload JSON", "a payload edited into broken JSON",
       [](Library& l) {
         l.committed_event();
         l.exec("UPDATE domain_events SET payload_json = '{' WHERE id = 'x1'");
       },
       incomplete("invalid event payload JSON: x1")},
      {"event payload must be an object", "a payload [1], refused by commit_events; a peer's, left out; one edited in",
       [](Library& l) {
         EXPECT_EQ(l.commit(Json::array({event("x2", "collection.created", 6000, l.device, Json::array({1}))})),
                   kNotStoredPayload);
         const Json odd = event("odd", "collection.created", 7000, "peer", Json::array({1}));
         EXPECT_EQ(l.apply_remote(Json::array({odd, collection_event("good", 8000, "peer")}), Json::array({1, 2}))
                       .at("ok")
                       .at("appended"),
                   1);
         l.committed_event();
         l.exec("UPDATE domain_events SET payload_json = '[1]' WHERE id = 'x1'");
       },
       incomplete("event payload must be an object: x1")},
      {"invalid or unavailable blob reference", "a book imported on another device, its file not downloaded",
       [](Library& l) {
         EXPECT_EQ(l.apply_remote(Json::array({remote_import("r1", 9000)}), Json::array({1})).at("ok").at("appended"), 1);
         EXPECT_EQ(l.host.call("backup_export_sources"), ok_reply(Json::array({"bookfile:r1"})));
       },
       incomplete("registered blob is unavailable or has an invalid path/size: bookfile:r1")},
      {"invalid or unavailable blob reference", "a book committed with a key never put",
       [](Library& l) {
         Json e = remote_import("c1", 9000);
         e["hlc"]["deviceId"] = l.device;
         EXPECT_EQ(l.commit(Json::array({e})), ok_reply({{"appended", 1}, {"applied", 1}}));
       },
       incomplete("registered blob is unavailable or has an invalid path/size: bookfile:c1")},
      {"invalid or unavailable blob reference", "a row edited to another location",
       [](Library& l) { l.exec("UPDATE blob_objects SET storage_uri = 'blobs/elsewhere' WHERE key = 'bookfile:b1'"); },
       incomplete("registered blob is unavailable or has an invalid path/size: bookfile:b1")},
      {"registered blob is missing from archive", "a row whose file is gone",
       [](Library& l) { fs::remove(l.data_dir() / "blobs" / "bookfile%3Ab1"); },
       incomplete("backup source unavailable: No such file or directory (os error 2): bookfile:b1")},
      {"blob registry differs from authenticated member", "a file longer than its row says",
       [](Library& l) { std::ofstream(l.data_dir() / "blobs" / "bookfile%3Ab1", std::ios::app) << "+"; },
       error_reply("backup/changed", "backup source size differs from registry: bookfile:b1")},
      {"blob registry differs from authenticated member", "a file of its row's size and other bytes",
       [](Library& l) { write_library_text(l.data_dir() / "blobs" / "bookfile%3Ab1", "BOOK B1"); },
       error_reply("backup/changed", "backup source changed or failed content verification: bookfile:b1")},
      {"archive contains unregistered blob members", "a file no row names, which no backup carries",
       [](Library& l) { write_library_text(l.data_dir() / "blobs" / "stray", "stray"); }, std::nullopt},
      {"non-portable archive member path", "a blob key CON an earlier build stored",
       [](Library& l) {
         write_library_text(l.data_dir() / "blobs" / "CON", "con");
         l.exec("INSERT INTO blob_objects (key, kind, storage_uri, sync_required, created_at) VALUES "
                "('CON', 'unknown', 'blobs/CON', 0, 't')");
       },
       error_reply("backup/invalid-archive", "non-portable archive member path: CON")},
      {"non-portable archive member path", "a book naming the blob key CON, refused by commit_events; a peer's, "
                                           "left out",
       [](Library& l) {
         Json e = remote_import("con", 9000);
         e["payload"]["sourceBlobKey"] = "CON";
         e["hlc"]["deviceId"] = l.device;
         EXPECT_EQ(l.commit(Json::array({e})),
                   error_reply("internal", "Blob key CON is refused: its file blobs/CON is a non-portable archive "
                                           "member path"));
         e["hlc"]["deviceId"] = "peer";
         EXPECT_EQ(l.apply_remote(Json::array({e, collection_event("good", 9500, "peer")}), Json::array({1, 2}))
                       .at("ok")
                       .at("appended"),
                   1);
         EXPECT_EQ(l.host.call("library_get_book", {{"id", "con"}}).at("ok"), nullptr);
       },
       std::nullopt},
      {"book original or ready cover is missing", "a book whose file row is marked deleted",
       [](Library& l) {
         l.exec("UPDATE blob_objects SET deleted_at = 't', storage_uri = NULL WHERE key = 'bookfile:b1'");
       },
       incomplete("book original or ready cover is missing: b1")},
      {"book original or ready cover is missing", "a book put without its file",
       [](Library& l) {
         ASSERT_EQ(l.host.call("library_put_book", {{"book", shell::testing::library_book("b3")}}), ok_reply(nullptr));
       },
       incomplete("book original or ready cover is missing: b3")},
      {"book original or ready cover is missing", "a ready cover whose row is marked deleted",
       [](Library& l) {
         Json e = event("x2", "book.coverExtracted", 9000, l.device,
                        {{"bookId", "b2"}, {"status", "ready"}, {"coverBlobKey", "cover:b2"}});
         ASSERT_EQ(l.commit(Json::array({e})), ok_reply({{"appended", 1}, {"applied", 1}}));
         l.exec("UPDATE blob_objects SET deleted_at = 't', storage_uri = NULL WHERE key = 'cover:b2'");
       },
       incomplete("book original or ready cover is missing: b2")},
      {"credential key is missing", "the key file removed",
       [](Library& l) { fs::remove(l.data_dir() / "secret.key"); },
       error_reply("secrets/unavailable", "backup cannot preserve credentials without their existing key")},
      {"the decryption's refusal", "another key in the key file",
       [](Library& l) { write_library_text(l.data_dir() / "secret.key", std::string(32, 'k')); },
       error_reply("secrets/unavailable", "failed to decrypt secret (wrong or missing key file): token")},
      {"invalid installed plugin path", "a folder under plugins that is no plugin id",
       [](Library& l) { write_library_text(l.data_dir() / "plugins" / "Bad" / "manifest.json", R"({"id":"Bad"})"); },
       incomplete("invalid installed plugin directory: plugins/Bad")},
      {"plugin manifest is missing", "a plugin without its manifest",
       [](Library& l) { fs::remove(l.data_dir() / "plugins" / "alpha" / "manifest.json"); },
       error_reply("fs/not-found", "No such file or directory (os error 2): plugins/alpha")},
      {"plugin manifest identity or schema version is invalid", "a manifest naming another id",
       [](Library& l) {
         write_library_text(l.data_dir() / "plugins" / "alpha" / "manifest.json", R"({"id":"other","schemaVersion":1})");
       },
       incomplete("installed plugin identity mismatch: plugins/alpha")},
      {"plugin manifest identity or schema version is invalid", "a manifest of schema version 0",
       [](Library& l) {
         write_library_text(l.data_dir() / "plugins" / "alpha" / "manifest.json", R"({"id":"alpha","schemaVersion":0})");
       },
       incomplete("plugin manifest identity or schema version is invalid: plugins/alpha")},
      {"non-portable archive member path", "a plugin file named aux.js",
       [](Library& l) { write_library_text(l.data_dir() / "plugins" / "alpha" / "aux.js", "aux"); },
       error_reply("backup/invalid-archive", "non-portable archive member path: plugins/alpha/aux.js")},
      {"Asset namespace exceeds byte quota", "asset rows declaring more than 512 MiB",
       [](Library& l) {
         for (int i = 0; i < 9; ++i) {
           l.exec("INSERT INTO plugin_documents (plugin_id, collection, id, json, updated_at) VALUES ('alpha', "
                  "'_host_assets', 'font" + std::to_string(i) + ".woff2', '{\"name\":\"font.woff2\",\"mimeType\":"
                  "\"font/woff2\",\"size\":67108864,\"sha256\":\"" + std::string(64, 'a') + "\"}', 't')");
         }
       },
       error_reply("plugin/quota-exceeded", "Asset namespace exceeds byte quota: alpha")},
      {"invalid plugin document owner", "a document of an owner that is no plugin id",
       [](Library& l) {
         l.exec("INSERT INTO plugin_documents (plugin_id, collection, id, json, updated_at) VALUES "
                "('Bad', 'notes', 'd1', '{}', 't')");
       },
       incomplete("invalid plugin document owner: Bad")},
      {"invalid stored plugin schema version", "a version 1.5, refused by set_kv; one edited in",
       [](Library& l) {
         EXPECT_EQ(l.set_kv("quire-mark-plugin-host.schema.alpha", "1.5"),
                   error_reply("plugin/invalid-argument", "invalid stored plugin schema version: alpha"));
         EXPECT_EQ(l.set_kv("quire-mark-plugin-host.schema.alpha", "3"), ok_reply(nullptr));
         l.exec("UPDATE app_kv SET value_json = '1.5' WHERE key = 'quire-mark-plugin-host.schema.alpha'");
       },
       incomplete("invalid stored plugin schema version: alpha")},
      {"invalid virtual book registry", "a registry that is no object, refused by set_kv; one edited in",
       [](Library& l) {
         EXPECT_EQ(l.set_kv(kRegistry, "[]"),
                   error_reply("plugin/invalid-argument", "invalid virtual book registry: " + kRegistry));
         l.exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES ('" + kRegistry + "', '[]', 't')");
       },
       incomplete("invalid virtual book registry: " + kRegistry)},
      {"invalid virtual book binding", "a binding of an invalid plugin id, refused by set_kv; one edited in",
       [](Library& l) {
         const std::string registry = R"({"v9":{"pluginId":"Bad","providerId":"feeds","key":"k"}})";
         EXPECT_EQ(l.set_kv(kRegistry, registry),
                   error_reply("plugin/invalid-argument", "invalid virtual book binding: v9"));
         l.exec("INSERT INTO app_kv (key, value_json, updated_at) VALUES ('" + kRegistry + "', '" + registry + "', 't')");
       },
       incomplete("invalid virtual book binding: v9")},
      {"virtual book is missing its content binding", "a virtual book synced from another device, without the "
                                                      "binding that never travels",
       [](Library& l) {
         const Json payload = {{"bookId", "v1"}, {"title", "A feed"}, {"format", "virtual"},
                               {"sourceBlobKey", ""}, {"fileName", ""}, {"fileSize", 0}};
         Json imported = event("v1:imported", "book.imported", 9000, "peer", payload);
         Json cover = event("v1:cover", "book.coverExtracted", 9001, "peer", {{"bookId", "v1"}, {"status", "none"}});
         for (Json* e : {&imported, &cover}) {
           (*e)["aggregateType"] = "book";
           (*e)["aggregateId"] = "v1";
           (*e)["origin"] = "plugin:rss";
         }
         EXPECT_EQ(l.apply_remote(Json::array({imported, cover}), Json::array({1, 2})).at("ok").at("appended"), 2);
         EXPECT_EQ(l.host.call("library_get_book", {{"id", "v1"}}).at("ok").at("format"), "virtual");
       },
       std::nullopt},
      {"chat message has no conversation", "a message edited in without its conversation",
       [](Library& l) {
         l.exec("INSERT INTO ai_messages (id, conversation_id, role, seq, content, created_at) VALUES "
                "('m1', 'gone', 'user', 1, 'hi', 't')");
       },
       incomplete("chat message has no conversation: m1")},
  };
}

TEST(BackupDataRules, EveryStateIsRefusedByTheExportBeforeItWritesNamingItsItemOrItsArchiveOpens) {
  for (const RuleCase& c : rule_cases()) {
    SCOPED_TRACE(std::string(c.rule) + ": " + std::string(c.state));
    Library library;
    c.make(library);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path archive = library.out_dir() / "library.qmbackup";
    const Json captured = library.capture();
    if (c.refused) {
      EXPECT_EQ(captured, *c.refused);
      // Nothing was written, nor can the refused export write anything.
      EXPECT_TRUE(library.no_stage());
      EXPECT_EQ(library.write(archive), error_reply("backup/changed", "Backup task is no longer available"));
      EXPECT_TRUE(fs::is_empty(library.out_dir()));
      continue;
    }
    ASSERT_EQ(captured, ok_reply({{"taskId", kExportTask}, {"format", 2}}));
    ASSERT_EQ(library.write(archive), ok_reply(nullptr));
    const Json opened = library.open(archive);
    EXPECT_TRUE(opened.contains("ok")) << opened;
    EXPECT_EQ(library.host.call("backup_import_cancel", {{"taskId", kImportTask}}), ok_reply(nullptr));
  }
}

// ---- a book imported again under its id ---------------------------------------------------------------

constexpr std::string_view kBookBytes = "the bytes of the book";
const std::string kBookKey = "bookfile:bk";

Json import_of(std::string_view id, std::int64_t wall, std::string_view device) {
  return event(id, "book.imported", wall, device,
               {{"bookId", "bk"},
                {"title", "Twice"},
                {"format", "epub"},
                {"fileName", "twice.epub"},
                {"fileSize", kBookBytes.size()},
                {"mimeType", "application/epub+zip"},
                {"sourceBlobKey", kBookKey},
                {"sourceSha256", sha256_hex(kBookBytes)}});
}

// The book's file put on a device: its import there, or its download (the blob round).
void put_book_file(HeadlessPeer& host) {
  ASSERT_TRUE(host.call_raw("put_blob", {{"x-blob-key", kBookKey}, {"x-blob-mime", "application/epub+zip"}},
                            testing_support::bytes_of(kBookBytes))
                  .contains("ok"));
}

// The book file's row as every device must hold it (its times are each device's own).
std::string book_file_row(const Library& device) {
  sql::Connection conn = shell::testing::open_peer_database(device.root.path());
  sql::Statement st = db::prepare_statement(
      conn,
      "SELECT json_array(kind, mime_type, byte_size, sha256, storage_uri, sync_required, deleted_at) FROM blob_objects "
      "WHERE key = 'bookfile:bk'");
  return st.step() ? std::string(st.column_text(0)) : "no row";
}

// A book removed on one device and its files released (as every start does), then imported again under
// its id on another: every device ends with the same live row, asks for the file until it has it, and
// after the blob round holds the same bytes and backs up; a device that joins later with the whole log,
// its batches in any order, too. Before, the device that had released the file kept the deleted row: it
// never asked for the file, and each of its backups failed to open.
TEST(BackupDataRules, ABookImportedAgainAfterItsReleaseComesBackWithItsFileOnEveryDevice) {
  Library a, b;
  const Json imported = import_of("bk:imported", 10'000, a.device);
  const Json removed = event("bk:removed", "book.removed", 11'000, a.device, {{"bookId", "bk"}});
  const Json again = import_of("bk:again", 12'000, b.device);

  put_book_file(a.host);
  ASSERT_EQ(a.commit(Json::array({imported})), ok_reply({{"appended", 1}, {"applied", 1}}));
  ASSERT_EQ(b.apply_remote(Json::array({imported}), Json::array({1})).at("ok").at("appended"), 1);
  EXPECT_EQ(b.host.call("backup_export_sources"), ok_reply(Json::array({kBookKey})));
  put_book_file(b.host);

  // Removed on a, its files released on both.
  ASSERT_EQ(a.commit(Json::array({removed})), ok_reply({{"appended", 1}, {"applied", 1}}));
  ASSERT_EQ(b.apply_remote(Json::array({removed}), Json::array({2})).at("ok").at("appended"), 1);
  for (Library* device : {&a, &b}) {
    ASSERT_EQ(device->host.call("library_release_book_files", {{"ids", {"bk"}}}), ok_reply(nullptr));
    EXPECT_EQ(device->host.call("get_blob_info", {{"key", kBookKey}}), ok_reply(nullptr));
  }

  // Imported again on b, where the file is put first.
  put_book_file(b.host);
  ASSERT_EQ(b.commit(Json::array({again})), ok_reply({{"appended", 1}, {"applied", 1}}));
  const std::string live = book_file_row(b);
  EXPECT_EQ(live, R"(["book_source","application/epub+zip",21,")" + sha256_hex(kBookBytes) +
                      R"(","blobs/bookfile%3Abk",1,null])");

  // On a the row comes back as known only from other devices, and the book asks for its file.
  ASSERT_EQ(a.apply_remote(Json::array({again}), Json::array({3})).at("ok").at("appended"), 1);
  EXPECT_EQ(book_file_row(a), R"(["book_source","application/epub+zip",21,")" + sha256_hex(kBookBytes) +
                                  R"(",null,1,null])");
  EXPECT_EQ(a.host.call("backup_export_sources"), ok_reply(Json::array({kBookKey})));
  EXPECT_EQ(a.capture(), incomplete("registered blob is unavailable or has an invalid path/size: " + kBookKey));

  // A device joining later takes the whole log in batches of any order.
  Library c;
  for (const Json& batch : {Json::array({again}), Json::array({removed}), Json::array({imported})}) {
    ASSERT_TRUE(c.apply_remote(batch, nullptr).contains("ok"));
  }
  EXPECT_EQ(c.host.call("backup_export_sources"), ok_reply(Json::array({kBookKey})));

  // The blob round: the same row and bytes everywhere, and the backup opens.
  for (Library* device : {&a, &c}) put_book_file(device->host);
  for (Library* device : {&a, &b, &c}) {
    EXPECT_EQ(book_file_row(*device), live);
    EXPECT_EQ(shell::testing::ok_bytes(device->host.call("get_blob", {{"key", kBookKey}})),
              testing_support::bytes_of(kBookBytes));
    EXPECT_EQ(device->host.call("library_get_book", {{"id", "bk"}}).at("ok").at("title"), "Twice");
  }
  ASSERT_EQ(a.capture(), ok_reply({{"taskId", kExportTask}, {"format", 2}}));
  const fs::path archive = a.out_dir() / "library.qmbackup";
  ASSERT_EQ(a.write(archive), ok_reply(nullptr));
  EXPECT_TRUE(a.open(archive).contains("ok"));
}

// A removed book whose files were released stays released when the log is replayed (a rebuild, a catch-up
// that finds no checkpoint, the close of a backfill): its import, applied again, brings its rows back, and
// its removal deletes them again, as it deletes the rows of a book removed before its file ever came.
// Before, the replay left a live row of each such book without a file: the device asked for a file no
// one keeps, and every backup was refused naming it.
TEST(BackupDataRules, ABooksReleasedFilesStayReleasedWhenTheLogIsReplayed) {
  Library l;
  put_book_file(l.host);
  ASSERT_EQ(l.commit(Json::array({import_of("bk:imported", 10'000, l.device)})),
            ok_reply({{"appended", 1}, {"applied", 1}}));
  ASSERT_EQ(l.commit(Json::array({event("bk:removed", "book.removed", 11'000, l.device, {{"bookId", "bk"}})})),
            ok_reply({{"appended", 1}, {"applied", 1}}));
  ASSERT_EQ(l.host.call("library_release_book_files", {{"ids", {"bk"}}}), ok_reply(nullptr));
  // A book of another device, removed there before this one ever had its file.
  ASSERT_EQ(l.apply_remote(Json::array({remote_import("far", 12'000),
                                        event("far:removed", "book.removed", 13'000, "peer", {{"bookId", "far"}})}),
                           Json::array({1, 2}))
                .at("ok")
                .at("appended"),
            2);
  EXPECT_EQ(l.host.call("backup_export_sources"), ok_reply(Json::array()));

  ASSERT_TRUE(l.host.call("rebuild_projections").contains("ok"));
  for (const std::string& key : {kBookKey, std::string("bookfile:far")}) {
    EXPECT_EQ(l.host.call("get_blob_info", {{"key", key}}), ok_reply(nullptr)) << key;
  }
  EXPECT_EQ(l.host.call("backup_export_sources"), ok_reply(Json::array()));
  ASSERT_EQ(l.capture(), ok_reply({{"taskId", kExportTask}, {"format", 2}}));
  const fs::path archive = l.out_dir() / "library.qmbackup";
  ASSERT_EQ(l.write(archive), ok_reply(nullptr));
  EXPECT_TRUE(l.open(archive).contains("ok"));
}

}  // namespace
}  // namespace qm::commands::data_rules_headless
