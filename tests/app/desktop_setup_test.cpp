// The setup step on a scripted host with a real database in a temporary data directory: its order, the
// state it registers, the main window it builds, the stored theme, the deep-link listener and the
// failures that stop start-up.
#include "app/desktop_setup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "import/import_session.h"
#include "support/shell_test_support.h"
#include "db/database.h"
#include "db/db.h"

namespace qm::app {
namespace {

using testing_support::TempDir;

using shell::testing::program_main_window;

// Runs setup_desktop_app on a scripted host and looks at what it leaves behind. The fixture
// replaces the seams with recorders that append to one shared list, so the order of the steps, and
// what was already registered at each, can be read afterwards. Tests that need a stored setting
// write it before setup runs; those that need a failure swap one seam for a throwing one or spoil
// the data directory. The results are read from the host's windows and window operations, the
// app's state and the captured log.
struct SetupFixture {
  TempDir dir;
  std::vector<std::string> order;
  DesktopSeams seams;
  std::unique_ptr<shell::testing::TestApp> t;

  SetupFixture() {
    // The recorders hold a pointer to this fixture, so it must stay where it was made, as a plain
    // local that is neither copied nor moved.
    seams.init_external_previews = [this](shell::App&) { order.push_back("external previews"); };
    seams.register_start_at_login = [this](shell::App&) { order.push_back("start at login"); };
    seams.create_backup_tasks = [this](shell::App&) { order.push_back("backup tasks"); };
    seams.create_backup_staging = [this](shell::App&, const std::filesystem::path& root) {
      order.push_back("backup staging " + root.filename().string());
    };
    seams.recover_plugin_updates = [this](sql::Connection&, const std::filesystem::path& dir) {
      order.push_back("plugin updates " + dir.filename().string());
    };
    // This entry and the next depend on whether Db is in the app's state at that moment.
    // Preferences load from the bare connection before Db is registered, and the sandbox policy
    // runs after it; moving either step changes its text in the list.
    seams.load_desktop_preferences_at_startup = [this](shell::App& app, sql::Connection&) {
      order.push_back(app.try_state<db::Db>() ? "preferences after Db" : "preferences");
    };
    seams.apply_plugin_sandbox_policy = [this](shell::App& app, shell::WindowSpec&) {
      order.push_back(app.try_state<db::Db>() ? "sandbox policy after Db" : "sandbox policy");
    };
    // Placement needs a window to act on, so the entry tells whether "main" already exists.
    seams.restore_window_bounds = [this](shell::App& app) {
      order.push_back(app.has_window("main") ? "placement" : "placement without window");
    };
    t = shell::testing::make_test_app(shell::AppBuilder(), dir.path(), {program_main_window()});
  }
  // Must match the directory that setup works out for itself, or put_kv would write to a database
  // that setup does not open.
  std::filesystem::path data_dir() const { return dir.path() / "data" / "com.quiremark.app"; }
  void put_kv(const std::string& key, const std::string& json) {
    // Opening the database here also creates the tables, so a setting can be stored before the
    // first setup. Both locals end with the function, the statement before its connection, so the
    // file is closed when setup opens it.
    db::OpenedDatabase db = db::open_database(data_dir());
    auto stmt = db.connection.prepare(
        "INSERT INTO app_kv (key, value_json, updated_at) VALUES (?1, ?2, '2026-01-01T00:00:00.000Z')");
    stmt.bind(1, key).bind(2, json).run();
  }
};

TEST(DesktopSetup, RunsInOrderAndRegistersTheDatabase) {
  SetupFixture f;
  setup_desktop_app(*f.t->app, f.seams);
  // The whole list is compared, so an added, dropped or moved step fails here.
  EXPECT_EQ(f.order, (std::vector<std::string>{"external previews", "start at login", "backup tasks",
                                               "backup staging backup-staging-v1", "plugin updates plugins",
                                               "preferences", "sandbox policy after Db",
                                               "placement"}));
  EXPECT_TRUE(std::filesystem::exists(f.data_dir() / "quire-mark.db"));
  shell::App& app = *f.t->app;
  ASSERT_NE(app.try_state<db::DataDir>(), nullptr);
  EXPECT_EQ(app.state<db::DataDir>().path(), f.data_dir());
  ASSERT_NE(app.try_state<import::ImportSession>(), nullptr);
  EXPECT_EQ(app.state<import::ImportSession>().id.size(), 36u);
  const int version = app.state<db::Db>().with([](sql::Connection& c) {
    auto s = c.prepare("SELECT MAX(version) FROM schema_migrations");
    s.step();
    return static_cast<int>(s.column_int64(0));
  });
  // The highest version in schema_migrations after a fresh start; a migration with a higher
  // version has to raise this number too.
  EXPECT_EQ(version, 53);

  const auto windows = f.t->host.created_windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].label, "main");
  // The window is built hidden; showing it is a later step, left to the placement seam or to setup
  // itself.
  EXPECT_FALSE(windows[0].visible);
  EXPECT_FALSE(windows[0].decorations);
  EXPECT_TRUE(windows[0].init_scripts.empty());  // no stored theme
  EXPECT_EQ(windows[0].background_rgba, std::nullopt);
}

TEST(DesktopSetup, StoredThemeGivesTheBackgroundAndTheScript) {
  SetupFixture f;
  f.put_kv("quire-mark-app-settings", R"({"theme":"dark"})");
  setup_desktop_app(*f.t->app, f.seams);
  const auto w = f.t->host.created_windows().at(0);
  // A stored theme puts the background into the window as it is built, unlike the system theme in
  // the next test, which sets it through the host afterwards.
  EXPECT_EQ(w.background_rgba, 0x1C1917FFu);
  ASSERT_EQ(w.init_scripts.size(), 1u);
  EXPECT_NE(w.init_scripts[0].find("var theme = \"dark\";"), std::string::npos);
  EXPECT_NE(w.init_scripts[0].find("setAttribute('data-theme', theme)"), std::string::npos);
  EXPECT_NE(w.init_scripts[0].find("root.style.colorScheme = theme"), std::string::npos);
  EXPECT_NE(w.init_scripts[0].find("observe(document, { childList: true })"), std::string::npos);
}

TEST(DesktopSetup, WithoutAStoredThemeTheSystemThemeDecidesTheBackground) {
  SetupFixture f;
  // A theme name that setup does not know counts as none stored: no script is added and the system
  // theme decides.
  f.put_kv("quire-mark-app-settings", R"({"theme":"sepia"})");
  f.t->host.set_system_theme(shell::Theme::Dark);
  setup_desktop_app(*f.t->app, f.seams);
  EXPECT_TRUE(f.t->host.created_windows().at(0).init_scripts.empty());
  EXPECT_EQ(f.t->host.backgrounds(), (std::vector<std::pair<std::string, std::uint32_t>>{{"main", 0x1C1917FF}}));
}

TEST(DesktopSetup, FailuresThatStopStartUp) {
  {  // The database cannot be opened: logged, then thrown.
    SetupFixture f;
    std::filesystem::create_directories(f.dir.path() / "data");
    std::filesystem::create_directories(f.data_dir().parent_path());
    {
      // The stream lives in a scope of its own so that the file is closed before setup runs.
      std::ofstream block(f.data_dir());  // a file where the data directory should be
    }
    log::Capture capture;
    EXPECT_THROW(setup_desktop_app(*f.t->app, f.seams), CommandError);
    bool logged = false;
    // Looks through all records, since others may be logged around this one, and matches only up
    // to the bracket because the error code after it depends on how opening failed.
    for (const auto& r : capture.records()) {
      logged = logged || (r.level == log::Level::Error && r.target == "quire_mark_desktop_lib" &&
                          r.message.starts_with("database initialization failed: ["));
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(f.t->host.created_windows().empty());
  }
  {  // Stored preferences that fail validation.
    SetupFixture f;
    // Replaces the recorder after the fixture is built; setup gets the seams only when called, so
    // the change takes effect.
    f.seams.load_desktop_preferences_at_startup = [](shell::App&, sql::Connection&) {
      throw new_app_error("settings/invalid", "bad general settings");
    };
    log::Capture capture;
    EXPECT_THROW(setup_desktop_app(*f.t->app, f.seams), CommandError);
    // Stops the test on an empty log, where back() would be undefined. The message joins code and
    // text as "[settings/invalid] bad general settings".
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records().back().message,
              "desktop preferences initialization failed: [settings/invalid] bad general settings");
    EXPECT_TRUE(f.t->host.created_windows().empty());
  }
  {  // No window "main" in the configuration.
    TempDir dir;
    auto t = shell::testing::make_test_app(shell::AppBuilder(), dir.path(), {});
    EXPECT_THROW(setup_desktop_app(*t->app, DesktopSeams{}), CommandError);
  }
  {  // A failing external-preview preparation is only a warning.
    SetupFixture f;
    f.seams.init_external_previews = [](shell::App&) { throw new_app_error("fs/permission", "denied"); };
    log::Capture capture;
    setup_desktop_app(*f.t->app, f.seams);
    ASSERT_FALSE(capture.records().empty());
    // The first record, because this preparation is the first step; setup then carries on to build
    // its one window.
    EXPECT_EQ(capture.records().front().message, "External resource startup cleanup pending: [fs/permission] denied");
    EXPECT_EQ(f.t->host.created_windows().size(), 1u);
  }
}

TEST(DesktopSetup, DeepLinksBringTheMainWindowForward) {
  SetupFixture f;
  setup_desktop_app(*f.t->app, DesktopSeams{});
  // Without a placement restore, setup shows and focuses the window itself.
  EXPECT_EQ(f.t->host.window_ops().size(), 2u);
  // Neither a link with another scheme nor a payload that is not JSON may touch the window, so the
  // count stays at 2.
  f.t->app->emit("deep-link://new-url", shell::OkJson{R"(["https://example.com/x"])"});
  f.t->app->emit("deep-link://new-url", shell::OkJson{"not json"});
  EXPECT_EQ(f.t->host.window_ops().size(), 2u);
  // The scheme matches whatever its letter case. Two links in one event bring the window forward
  // once: 2 operations before and 3 new ones make 5, where once per link would make 8.
  f.t->app->emit("deep-link://new-url", shell::OkJson{R"(["QuireMark://open/book/1","quiremark://other"])"});
  const auto ops = f.t->host.window_ops();
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[2].second, shell::WindowOp::Show);
  EXPECT_EQ(ops[3].second, shell::WindowOp::Unminimize);
  EXPECT_EQ(ops[4].second, shell::WindowOp::Focus);
}

}  // namespace
}  // namespace qm::app
