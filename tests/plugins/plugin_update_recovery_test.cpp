// The start-up recovery of plugin updates over a real database and plugins folder: prepared updates
// rolled back to their files and data, accepted ones finished, a rollback that cannot run kept and logged
// at error level, orphan backup directories removed while other entries stay, and the order of the rows.
#include "plugins/plugin_update_recovery.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "support/failing_file_system.h"
#include "core/log.h"
#include "plugin_data/plugin_kv.h"
#include "plugins/plugin_update_journal.h"
#include "support/log_capture.h"
#include "support/plugin_trees.h"
#include "support/plugin_update_test_support.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing_support::kOtherToken;
using testing_support::kSecondUpdate;
using testing_support::kToken;
using testing_support::kUpdate;
using testing_support::read_text;
using testing_support::write_file;

struct Recovery : testing_support::PluginUpdateDb {
  testing_support::LogCapture logs;
  // The records of the recovery's target, as "LEVEL message".
  std::vector<std::string> run() {
    recover_plugin_updates(conn, plugins);
    std::vector<std::string> lines;
    for (const log::Record& r : logs.records()) {
      if (r.target == kPluginUpdatesTarget) lines.push_back(fmt::format("{} {}", log::level_name(r.level), r.message));
    }
    return lines;
  }
};

TEST_F(Recovery, PreparedRolledBackAcceptedFinishedQuietly) {
  const auto before = plugin_data::snapshot_plugin_kv(conn, "rss");
  begin_plugin_update(conn, plugins, "rss", std::string(kToken), kUpdate);
  commit_candidate(kToken, "rss");
  put_kv("quire-mark-plugin.rss.settings", "new");

  // An accepted data-only update of another plugin whose backup never existed.
  insert_plugin_update(conn, kSecondUpdate, "dict", std::nullopt, std::nullopt);
  conn.exec("UPDATE plugin_update_journal SET phase='accepted', accepted_json=baseline_json WHERE plugin_id='dict'");

  EXPECT_EQ(run(), std::vector<std::string>{});
  EXPECT_EQ(read_text(plugins / "rss" / "lib" / "main.js"), "v1");
  EXPECT_EQ(plugin_data::snapshot_plugin_kv(conn, "rss"), before);
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(plugins / ".updates" / kUpdate));
  // Again: nothing left to do.
  EXPECT_EQ(run(), std::vector<std::string>{});
}

TEST_F(Recovery, ARollbackThatCannotRunStaysPreparedAndIsLogged) {
  begin_plugin_update(conn, plugins, "rss", std::string(kToken), kUpdate);
  fs::remove(plugins / ".updates" / kUpdate / "previous" / "manifest.json");
  EXPECT_EQ(run(), std::vector<std::string>{
                       "ERROR plugin rss recovery failed: [plugin/recovery-required] retained plugin baseline is missing"});
  EXPECT_EQ(read_plugin_update(conn, kUpdate)->phase, "prepared");
  EXPECT_TRUE(fs::is_directory(plugins / ".updates" / kUpdate));  // its row owns it
  EXPECT_EQ(plugin_recovery_statuses(conn), (std::vector<PluginRecoveryStatus>{{"rss", "plugin/recovery-required"}}));
}

TEST_F(Recovery, OrphansGoOtherEntriesStay) {
  EXPECT_EQ(run(), std::vector<std::string>{});  // no ".updates" at all
  const fs::path updates = plugins / ".updates";
  write_file(updates / kUpdate / "previous" / "manifest.json", "{}");
  write_file(updates / "not-an-update" / "x", "x");
  write_file(updates / std::string(kSecondUpdate), "a file named like an update");
  fs::create_directories(dir.path() / "elsewhere" / "keep");
  fs::create_directory_symlink(dir.path() / "elsewhere", updates / "3f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(run(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(updates / kUpdate));
  EXPECT_TRUE(fs::exists(updates / "not-an-update" / "x"));
  EXPECT_TRUE(fs::is_regular_file(updates / std::string(kSecondUpdate)));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "keep"));
}

TEST_F(Recovery, RowsRunInUpdateIdOrder) {
  stage(kOtherToken, "dict", "1");
  // Both fail the same way, so the log shows the order: "0F…" sorts before "0f…".
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  begin_plugin_update(conn, plugins, "rss", std::string(kToken), kUpdate);
  write_file(plugins / "dict" / "manifest.json", R"({"id":"dict"})");
  begin_plugin_update(conn, plugins, "dict", std::string(kOtherToken), upper);
  fs::remove(plugins / ".updates" / kUpdate / "previous" / "manifest.json");
  fs::remove(plugins / ".updates" / upper / "previous" / "manifest.json");
  EXPECT_EQ(run(), (std::vector<std::string>{
                       "ERROR plugin dict recovery failed: [plugin/recovery-required] retained plugin baseline is missing",
                       "ERROR plugin rss recovery failed: [plugin/recovery-required] retained plugin baseline is missing"}));
}

TEST_F(Recovery, AJournalThatCannotBeListedStopsStartUp) {
  conn.exec("DROP TABLE plugin_update_journal");
  EXPECT_EQ(testing_support::error_of([&] { recover_plugin_updates(conn, plugins); }).code, "db/error");
}

// A fresh data folder and database for each run of a step-failing loop, as the fixture makes them.
struct JournalScene final : testing_support::PluginUpdateDb {
  void TestBody() override {}
  testing_support::Tree installed() const { return testing_support::tree_of(plugins / "rss"); }
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(plugins / ".updates", ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }
};

// Each step of the update journal that touches files (begin, rollback, finish, and the start-up
// recovery that runs them) fails at each of its file-system calls in turn. After the next start's
// recovery the plugin's files, its data and the journal are the state before the update or the state
// after it, never a mix; a failure is a CommandError, never a fault.
TEST(RecoveryAfterAFailedStep, LeavesTheOldOrTheNewStateWhicheverCallFails) {
  enum class Ends { Old, New };
  const struct {
    const char* step;
    std::function<void(JournalScene&)> before;
    std::function<void(JournalScene&, FileSystem&)> run;
    Ends ends;
  } cases[] = {
      {"begin", [](JournalScene&) {},
       [](JournalScene& s, FileSystem& disk) { begin_plugin_update(s.conn, s.plugins, "rss", std::string(kToken), kUpdate, disk); },
       Ends::Old},
      {"rollback",
       [](JournalScene& s) {
         begin_plugin_update(s.conn, s.plugins, "rss", std::string(kToken), kUpdate);
         s.commit_candidate(kToken, "rss");
         s.put_kv("quire-mark-plugin.rss.settings", "2");
       },
       [](JournalScene& s, FileSystem& disk) { rollback_plugin_update(s.conn, s.plugins, kUpdate, disk); }, Ends::Old},
      {"finish",
       [](JournalScene& s) {
         begin_plugin_update(s.conn, s.plugins, "rss", std::string(kToken), kUpdate);
         s.commit_candidate(kToken, "rss");
         s.put_kv("quire-mark-plugin.rss.settings", "2");
         s.conn.exec("UPDATE plugin_update_journal SET phase='accepted', accepted_json=baseline_json");
       },
       [](JournalScene& s, FileSystem& disk) { finish_plugin_update(s.conn, s.plugins, kUpdate, disk); }, Ends::New},
      {"recovery",
       [](JournalScene& s) {
         begin_plugin_update(s.conn, s.plugins, "rss", std::string(kToken), kUpdate);
         s.commit_candidate(kToken, "rss");
         s.put_kv("quire-mark-plugin.rss.settings", "2");
       },
       [](JournalScene& s, FileSystem& disk) { recover_plugin_updates(s.conn, s.plugins, disk); }, Ends::Old},
  };
  for (const auto& c : cases) {
    int n = 1;
    for (;; ++n) {
      ASSERT_LT(n, 500) << c.step << " never ran without a failing call";
      JournalScene s;
      const testing_support::Tree old_files = s.installed();
      const auto old_data = plugin_data::snapshot_plugin_kv(s.conn, "rss");
      c.before(s);
      const testing_support::Tree new_files = testing_support::tree_of(s.plugins / ".candidates" / kToken);
      const auto new_data = plugin_data::snapshot_plugin_kv(s.conn, "rss");

      FailingFileSystem disk;
      disk.fail_nth(EIO, n);
      try {
        c.run(s, disk);
      } catch (const CommandError&) {
        EXPECT_TRUE(disk.failed()) << c.step << " call " << n;
      }
      const bool failed = disk.failed();
      // The next start.
      recover_plugin_updates(s.conn, s.plugins);
      EXPECT_EQ(s.rows(), 0) << c.step << " call " << n;
      EXPECT_EQ(s.backups(), std::vector<std::string>{}) << c.step << " call " << n;
      if (c.ends == Ends::Old) {
        EXPECT_EQ(s.installed(), old_files) << c.step << " call " << n;
        EXPECT_EQ(plugin_data::snapshot_plugin_kv(s.conn, "rss"), old_data) << c.step << " call " << n;
      } else {
        EXPECT_EQ(s.installed(), new_files) << c.step << " call " << n;
        EXPECT_EQ(plugin_data::snapshot_plugin_kv(s.conn, "rss"), new_data) << c.step << " call " << n;
      }
      if (!failed) break;
    }
    EXPECT_GT(n, 3) << c.step;
  }
}

}  // namespace
}  // namespace qm::plugins
