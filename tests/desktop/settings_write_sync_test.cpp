// The settings-write synchronisation against a real database: start at login, the file associations
// and the app_kv write succeed or fail together.
#include <gtest/gtest.h>

#include "core/command_error.h"
#include "desktop/desktop_startup.h"
#include "support/scripted_registry.h"
#include "support/scripted_startup_manager.h"
#include "support/temp_dir.h"
#include "db/database.h"
#include "db/db.h"
#include "settings/general_settings.h"
#include "settings/kv_store.h"

namespace qm::desktop {
namespace {

// write() picks this key out of a batch to drive the sync, and stored() reads the same row back.
constexpr std::string_view kGeneral = "quire-mark-general-settings";

// Members are built in declaration order: the folder must exist before the database opens in it,
// and the registry and counter before the environment that is given them.
struct SettingsWriteFixture : ::testing::Test {
  testing::TempDir dir;
  db::Db db{db::open_database(dir.path() / "data").connection};
  ScriptedStartupManager manager;
  ScriptedRegistry registry;
  NotificationCounter notes;
  AssociationEnvironment env{registry, notes, [] { return std::filesystem::path("/opt/quiremark/quiremark"); },
                             "com.quiremark.app", "Quiremark"};
  ExternalOpenQueue queue{{"/books/a.epub"}};

  // Turns the queue's policy on before each test, so the path it was built with stays takeable
  // until a write withdraws it.
  void SetUp() override { commit_queue_policy(queue, true); }

  // What the storage body of set_kv / set_kv_batch / delete_kv does with the lock held.
  void write(std::vector<settings::KvWrite> writes) {
    std::optional<std::string> last;
    bool touches = false;
    for (const auto& w : writes) {
      // If a batch names the key twice, the last value wins. An empty value means deletion, so the
      // flag is needed to tell "deleted" from "not in this batch".
      if (w.key == kGeneral) touches = true, last = w.value;
    }
    ASSERT_TRUE(touches);
    db.with([&](sql::Connection& conn) {
      const auto prefs = settings::parse_general_settings(last);
      // The row is written from a callback, inside the sync, so a throwing database write can
      // still have the earlier registration changes undone. The connection stays held throughout.
      set_kv_with_startup_sync(manager, env, queue, prefs.launch_at_startup, prefs.file_associations,
                               /*removed=*/!last.has_value(), [&] { settings::write_app_kv_batch(conn, writes); });
    });
  }
  std::optional<std::string> stored() {
    return db.with([](sql::Connection& conn) { return settings::read_app_kv_value(conn, kGeneral); });
  }
  std::string epoch() { return queue.state.with([](auto& f) { return f.epoch; }); }
};

TEST_F(SettingsWriteFixture, SuccessfulWriteChangesRegistrationAssociationsRowAndQueue) {
  const std::string e0 = epoch();
  write({{std::string(kGeneral), R"({"launchAtStartup":true,"fileAssociations":false,"theme":"x"})"}});
  EXPECT_EQ(stored(), R"({"launchAtStartup":true,"fileAssociations":false,"theme":"x"})");
  EXPECT_TRUE(manager.enabled);
  EXPECT_EQ(registry.snapshot(RegistryRoot::CurrentUser).size(), 1u);  // the owner marker only
  EXPECT_NE(epoch(), e0);
  EXPECT_TRUE(take_external_open_files(queue).paths.empty());
}

TEST_F(SettingsWriteFixture, FailedDatabaseWriteLeavesEverythingAsItWas) {
  // The trigger aborts the insert itself, so the failure comes from within the callback and not
  // from parsing or opening the database.
  db.with([](sql::Connection& conn) {
    conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON app_kv BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  });
  const std::string e0 = epoch();
  try {
    write({{std::string(kGeneral), R"({"launchAtStartup":true,"fileAssociations":true})"}});
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code, "db/error");
    EXPECT_NE(e.message.find("refused by test"), std::string::npos) << e.message;
  }
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(manager.enabled);
  // Two changes with a final state of off mean start at login was switched on and then back off; a
  // count of 0 would mean the undo path was never exercised.
  EXPECT_EQ(manager.changes, 2);
  EXPECT_TRUE(registry.snapshot(RegistryRoot::CurrentUser).empty());
  EXPECT_EQ(notes.count(), 2);
  // An unchanged epoch and a path that can still be taken show that the failed write left the
  // queue's grant in force.
  EXPECT_EQ(epoch(), e0);
  EXPECT_EQ(take_external_open_files(queue).paths, (std::vector<std::string>{"/books/a.epub"}));
}

TEST_F(SettingsWriteFixture, DeletingTheGeneralSettingsRestoresTheDefaultsAndWithdrawsTheGrant) {
  write({{std::string(kGeneral), R"({"launchAtStartup":true})"}});
  ASSERT_TRUE(manager.enabled);
  // Pushed straight into the state so that the queue surely holds a path, which makes the empty
  // result after the deletion meaningful.
  queue.state.with([](ExternalOpenFields& f) { f.paths.push_back("/books/b.epub"); });
  // Read after the first write, so the later comparison sees only the change made by the deletion.
  const std::string e1 = epoch();
  write({{std::string(kGeneral), std::nullopt}});
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(manager.enabled);
  EXPECT_NE(epoch(), e1);
  EXPECT_TRUE(take_external_open_files(queue).paths.empty());
  EXPECT_TRUE(is_current_external_open(queue, epoch()));
}

}  // namespace
}  // namespace qm::desktop
