// The plugin update journal under power loss. Each step that changes the plugin's files or its journal
// (begin with the switch to the candidate, the rollback, the acceptance with the finish, and the start-up
// recovery) runs in a forked child through the power-cut doubles: the file-system seam's, which loses
// every byte and folder entry not flushed, and the database's VFS, which loses every write-ahead log frame
// not synced. The power is cut after each of their flushes in turn; after the next start's recovery the
// plugin's files and data are wholly those before the update or wholly those after it, no journal row and
// no backup remain, and an acceptance once answered is never lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/database.h"
#include "plugin_data/plugin_kv.h"
#include "plugins/installed_plugins.h"
#include "plugins/plugin_update_journal.h"
#include "plugins/plugin_update_recovery.h"
#include "support/plugin_trees.h"
#include "support/plugin_update_test_support.h"
#include "support/power_cut_run.h"
#include "support/power_cut_vfs.h"

namespace qm::plugins {
namespace {

namespace fs = std::filesystem;
using testing_support::kToken;
using testing_support::kUpdate;
using testing_support::PowerCutRun;

// One copy of the scene: its data directory and plugins folder.
struct UpdateCopy {
  fs::path root;
  fs::path data() const { return root / "data"; }
  fs::path plugins() const { return root / "plugins"; }
};

// The data change a new version of the plugin makes: a name the preference publication leaves out, so
// that the acceptance needs no events.
constexpr std::string_view kNewDataKey = "quire-mark-plugin.rss.schedule-runs";

struct PowerCutCase {
  const char* step;
  std::function<void(testing_support::PluginUpdateDb&)> before;  // on the scene, with the real disk
  std::function<void(sql::Connection&, const UpdateCopy&, FileSystem&)> run;
  bool may_end_new;  // whether the step's end is the update done
};

void begin_update(testing_support::PluginUpdateDb& s) {
  begin_plugin_update(s.conn, s.plugins, "rss", std::string(kToken), kUpdate);
  s.commit_candidate(kToken, "rss");
  s.put_kv(kNewDataKey, "2");
}

TEST(PluginUpdatePowerCut, EveryFlushOfEveryStepEndsOldOrNewAfterTheNextStart) {
  const PowerCutCase cases[] = {
      {"begin and switch", [](testing_support::PluginUpdateDb&) {},
       [](sql::Connection& conn, const UpdateCopy& c, FileSystem& disk) {
         begin_plugin_update(conn, c.plugins(), "rss", std::string(kToken), kUpdate, disk);
         ASSERT_TRUE(switch_to_plugin_candidate(c.plugins(), kToken, disk).has_value());
         conn.exec("INSERT INTO app_kv(key,value_json,updated_at) VALUES ('" + std::string(kNewDataKey) + "','2','t')");
       },
       false},
      {"rollback", begin_update,
       [](sql::Connection& conn, const UpdateCopy& c, FileSystem& disk) { rollback_plugin_update(conn, c.plugins(), kUpdate, disk); },
       false},
      {"accept and finish", begin_update,
       [](sql::Connection& conn, const UpdateCopy& c, FileSystem& disk) {
         accept_plugin_update(conn, kUpdate, plugin_data::snapshot_plugin_kv(conn, "rss").kv, std::string("1"), {});
         testing_support::note_power_cut_point("accepted");
         finish_plugin_update(conn, c.plugins(), kUpdate, disk);
       },
       true},
      {"recovery", begin_update,
       [](sql::Connection& conn, const UpdateCopy& c, FileSystem& disk) { recover_plugin_updates(conn, c.plugins(), disk); },
       false},
  };
  for (const PowerCutCase& c : cases) {
    SCOPED_TRACE(c.step);
    struct Scene final : testing_support::PluginUpdateDb {
      void TestBody() override {}
    } scene;
    const testing_support::Tree old_files = testing_support::tree_of(scene.plugins / "rss");
    const auto old_data = plugin_data::snapshot_plugin_kv(scene.conn, "rss").kv;
    const testing_support::Tree new_files = testing_support::tree_of(scene.plugins / ".candidates" / kToken);
    c.before(scene);
    auto new_data = plugin_data::snapshot_plugin_kv(scene.conn, "rss").kv;
    new_data[std::string(kNewDataKey).substr(std::string("quire-mark-plugin.rss.").size())] = "2";
    scene.opened.connection = sql::Connection();  // the children open their own
    const fs::path base = scene.dir.path();
    const fs::path shadow = base.parent_path() / (base.filename().string() + "-shadow");
    const auto fresh = [&] {
      const UpdateCopy copy{base.parent_path() / (base.filename().string() + "-cut")};
      fs::remove_all(copy.root);
      fs::create_directories(copy.root);
      fs::copy(scene.dir.path() / "data", copy.data(), fs::copy_options::recursive);
      fs::copy(scene.plugins, copy.plugins(), fs::copy_options::recursive);
      return copy;
    };
    const auto run_on = [&](const UpdateCopy& copy, int cut_after) {
      return testing_support::run_until_power_cut(shadow, cut_after, [&](FileSystem& disk) {
        auto conn = testing_support::open_through_power_cut_vfs(copy.data() / db::kDatabaseFileName);
        c.run(conn, copy, disk);
      });
    };
    // After the next start: wholly old or wholly new, nothing of the journal left.
    const auto expect_settled = [&](const UpdateCopy& copy, bool must_be_new) {
      db::OpenedDatabase next = db::open_database(copy.data());
      recover_plugin_updates(next.connection, copy.plugins());
      sql::Statement rows = next.connection.prepare("SELECT count(*) FROM plugin_update_journal");
      rows.step();
      EXPECT_EQ(rows.column_int64(0), 0);
      EXPECT_FALSE(fs::exists(copy.plugins() / ".updates" / kUpdate));
      const testing_support::Tree files = testing_support::tree_of(copy.plugins() / "rss");
      const auto data = plugin_data::snapshot_plugin_kv(next.connection, "rss").kv;
      const bool is_new = c.may_end_new && files == new_files && data == new_data;
      EXPECT_TRUE(is_new || (files == old_files && data == old_data)) << ::testing::PrintToString(files);
      if (must_be_new) {
        EXPECT_TRUE(is_new) << "an answered acceptance was lost";
      }
    };

    const UpdateCopy whole = fresh();
    const PowerCutRun rehearsal = run_on(whole, 0);
    ASSERT_EQ(rehearsal.end, PowerCutRun::End::Finished) << rehearsal.failure;
    expect_settled(whole, c.may_end_new);
    ASSERT_GE(rehearsal.flushes, 2);
    for (int cut = 1; cut <= rehearsal.flushes; ++cut) {
      SCOPED_TRACE(::testing::Message() << "power cut after flush " << cut << " of " << rehearsal.flushes);
      const UpdateCopy copy = fresh();
      ASSERT_EQ(run_on(copy, cut).end, PowerCutRun::End::Cut);
      const auto accepted = rehearsal.points.find("accepted");
      expect_settled(copy, accepted != rehearsal.points.end() && cut >= accepted->second);
    }
  }
}

}  // namespace
}  // namespace qm::plugins
