// The live database's write gate as the page meets it, in one process through the dispatch table and
// the storage executor on a real database and blob folder: closed, every settings and blob write (and the
// first secret, which creates the key file) answers the recovery-required error and changes nothing
// while reads answer; a journal run opens it again.
#include "db/write_gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "blobs/blob_key.h"
#include "restore/files/full_restore_journal.h"
#include "support/shell_test_support.h"
#include "support/storage_test_app.h"
#include "support/test_support.h"

namespace qm::commands {
namespace {

namespace fsys = std::filesystem;

const std::string kRefused =
    "error backup/recovery-required Backup file rollback must finish before normal app writes resume";

struct WriteGateCommandsTest : ::testing::Test, shell::testing::StorageTestApp {
  std::string put_blob(std::string_view key, std::string_view bytes) {
    shell::InvokeRequest r = shell::testing::call("put_blob");
    r.headers = {{"x-blob-key", std::string(key)}};
    r.body = testing_support::bytes_of(bytes);
    return shell::testing::shown(shell::testing::dispatch(app, std::move(r)));
  }
  std::set<std::string> blob_files() const {
    std::set<std::string> names;
    const fsys::path folder = blobs::blob_dir(data_dir.path());
    if (fsys::exists(folder))
      for (const auto& entry : fsys::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }
  void close_gate() {
    db.with([](sql::Connection& conn) { db::close_write_gate(conn); });
  }
};

TEST_F(WriteGateCommandsTest, AClosedGateRefusesWritesAndKeepsReads) {
  ASSERT_EQ(call("set_kv", R"({"key":"k","value":"1"})"), "ok null");
  ASSERT_TRUE(put_blob("misc:kept", "kept bytes").starts_with("ok ")) << put_blob("misc:kept", "kept bytes");
  const std::set<std::string> files = blob_files();
  close_gate();

  struct Write {
    std::string name, cmd, args;
  };
  for (const Write& w : std::vector<Write>{
           {"a setting", "set_kv", R"({"key":"k","value":"2"})"},
           {"a new setting", "set_kv", R"({"key":"fresh","value":"3"})"},
           {"a settings batch", "set_kv_batch", R"({"entries":[["k","4"]]})"},
           {"a setting's removal", "delete_kv", R"({"key":"k"})"},
           {"a blob's removal", "delete_blob", R"({"key":"misc:kept"})"}}) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(call(w.cmd, w.args), kRefused);
  }
  // The first secret would create the key file before its row: neither appears.
  EXPECT_EQ(call("secret_set", R"({"key":"token","value":"hunter2"})"), kRefused);
  EXPECT_FALSE(fsys::exists(data_dir.path() / "secret.key"));
  EXPECT_EQ(put_blob("misc:new", "new bytes"), kRefused);
  // The plugin manager answers in plain texts.
  EXPECT_EQ(call("plugins_rollback", R"({"id":"reader"})"),
            "text [backup/recovery-required] Backup file rollback must finish before normal app writes resume");
  EXPECT_EQ(put_blob("misc:kept", "replaced"), kRefused);

  // Nothing changed, and reading still works.
  EXPECT_EQ(call("get_kv", R"({"key":"k"})"), R"(ok "1")");
  EXPECT_EQ(call("get_kv", R"({"key":"fresh"})"), "ok null");
  EXPECT_EQ(blob_files(), files);
  EXPECT_EQ(call("get_blob", R"({"key":"misc:kept"})"), "bytes");
  EXPECT_EQ(db.with([](sql::Connection& conn) {
              auto rows = conn.prepare("SELECT count(*) FROM blob_objects WHERE key = 'misc:new'");
              return rows.step() ? rows.column_int64(0) : -1;
            }),
            0);

  // A successful journal run (here: none to settle) opens the gate again.
  db.with([&](sql::Connection& conn) { restore::run_full_restore_journal(conn, data_dir.path()); });
  EXPECT_EQ(call("set_kv", R"({"key":"k","value":"2"})"), "ok null");
  EXPECT_EQ(call("get_kv", R"({"key":"k"})"), R"(ok "2")");
  EXPECT_TRUE(put_blob("misc:new", "new bytes").starts_with("ok "));
  EXPECT_EQ(call("delete_blob", R"({"key":"misc:kept"})"), "ok null");
  EXPECT_EQ(call("secret_set", R"({"key":"token","value":"hunter2"})"), "ok null");
  EXPECT_EQ(call("secret_get", R"({"key":"token"})"), R"(ok "hunter2")");
}

// The gate's SQL side on its own: SQLite's read-only refusal becomes the gate's error only while the
// gate is closed, and a read-only connection of another kind keeps SQLite's text.
TEST(WriteGate, MapsOnlyItsOwnRefusal) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "gate.sqlite").string();
  auto conn = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn.exec("CREATE TABLE t(x)");
  db::close_write_gate(conn);
  EXPECT_TRUE(db::write_gate_closed(conn));
  for (const char* sql : {"INSERT INTO t VALUES (1)", "CREATE TABLE u(y)", "BEGIN IMMEDIATE"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(testing_support::error_of([&] { conn.exec(sql); }), db::recovery_required_error());
    EXPECT_EQ(testing_support::error_of([&] { conn.prepare(sql).run(); }), db::recovery_required_error());
  }
  EXPECT_EQ(testing_support::error_of([&] { db::check_write_gate(conn); }), db::recovery_required_error());
  EXPECT_TRUE(conn.prepare("SELECT count(*) FROM t").step());

  // Moved, the connection keeps its gate; another connection of the same file has none.
  sql::Connection moved = std::move(conn);
  EXPECT_TRUE(db::write_gate_closed(moved));
  auto other = sql::Connection::open(path, SQLITE_OPEN_READWRITE);
  EXPECT_FALSE(db::write_gate_closed(other));
  other.exec("INSERT INTO t VALUES (2)");
  auto read_only = sql::Connection::open(path, SQLITE_OPEN_READONLY);
  const CommandError plain = testing_support::error_of([&] { read_only.exec("INSERT INTO t VALUES (3)"); });
  EXPECT_EQ(plain.code, "db/error");
  EXPECT_EQ(plain.message, "attempt to write a readonly database");

  db::open_write_gate(moved);
  EXPECT_FALSE(db::write_gate_closed(moved));
  moved.exec("INSERT INTO t VALUES (4)");
  auto count = moved.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 2);
}

// A gate held until the database is opened again stays closed whatever the connection's own state: the
// hold needs no SQL (here the connection's temporary database can take no table), no lift opens it, and
// a moved connection keeps it; another connection of the same file has none.
TEST(WriteGate, AHoldUntilReopenNeedsNoSqlAndNothingLiftsIt) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "gate.sqlite").string();
  auto conn = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  conn.exec("CREATE TABLE t(x); PRAGMA temp.max_page_count = 1");
  EXPECT_EQ(testing_support::error_of([&] { db::close_write_gate_until_reopen(conn); }), testing_support::kNoError);
  sql::Connection moved = std::move(conn);
  EXPECT_TRUE(db::write_gate_closed(moved));
  EXPECT_TRUE(db::write_gate_held_until_reopen(moved));
  bool ran = false;
  EXPECT_EQ(testing_support::error_of([&] { db::with_write_gate_lifted(moved, [&] { ran = true; }); }),
            db::recovery_required_error());
  EXPECT_FALSE(ran);
  EXPECT_EQ(testing_support::error_of([&] { db::open_write_gate(moved); }), db::recovery_required_error());
  db::close_write_gate(moved);
  EXPECT_TRUE(db::write_gate_held_until_reopen(moved));
  EXPECT_EQ(testing_support::error_of([&] { moved.exec("INSERT INTO t VALUES (1)"); }), db::recovery_required_error());
  auto other = sql::Connection::open(path, SQLITE_OPEN_READWRITE);
  EXPECT_FALSE(db::write_gate_closed(other));
  EXPECT_FALSE(db::write_gate_held_until_reopen(other));
  other.exec("INSERT INTO t VALUES (2)");
}

}  // namespace
}  // namespace qm::commands
