// The settings and device commands end to end: a call through the dispatch table, the storage executor,
// a real database and the reply as the page receives it, and the failures of the storage task.
#include "commands/settings_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "db/database.h"
#include "db/db.h"
#include "shell/app_builder.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

struct SettingsCommandFixture {
  shell::testing::TempDir dir;
  std::unique_ptr<shell::testing::TestApp> t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  db::Db& db = t->app->manage<db::Db>(db::open_database(dir.path() / "data").connection);

  std::string call(std::string cmd) { return shell::testing::dispatch_shown(*t->app, std::move(cmd)); }
  void exec(std::string_view sql) { db.with([&](sql::Connection& conn) { conn.exec(sql); }); }
};

TEST(SettingsCommands, PreferencesLoadAllRunsOnThePoolUnderTheDbLock) {
  SettingsCommandFixture f;
  f.exec("INSERT INTO synced_preferences VALUES ('z', 'true', 'now'), ('a', 'false', 'now')");
  EXPECT_EQ(f.call("preferences_load_all"), R"(ok [{"key":"a","valueJson":"false"},{"key":"z","valueJson":"true"}])");
}

TEST(SettingsCommands, PreferencesLoadAllFailures) {
  {
    SettingsCommandFixture f;
    f.t->app->blocking_pool().shutdown();  // a task the pool never runs cannot be joined
    EXPECT_EQ(f.call("preferences_load_all"), "error internal preferences_load_all storage task failed");
  }
  SettingsCommandFixture f;
  EXPECT_THROW(f.db.with([](sql::Connection&) -> int { throw std::runtime_error("fault"); }), std::runtime_error);
  EXPECT_EQ(f.call("preferences_load_all"),
            "error db/error storage lock poisoned: poisoned lock: another task failed inside");
}

TEST(SettingsCommands, LocalDeviceGetAnswersTheDeviceAndItsNewestStamp) {
  SettingsCommandFixture f;
  const std::string id = f.db.with([](sql::Connection& c) {
    sql::Statement st = c.prepare("SELECT device_id FROM local_device");
    st.step();
    return std::string(st.column_text(0));
  });
  EXPECT_EQ(f.call("local_device_get"),
            R"(ok {"deviceId":")" + id + R"(","lastHlcWallMs":null,"lastHlcCounter":null})");
}

}  // namespace
}  // namespace qm::commands
