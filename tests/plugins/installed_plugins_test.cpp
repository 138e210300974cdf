// The installed plugins in a real data folder: the listing with its repairs and sweeps and the shipped
// plugins hiding installed ones, the switch of candidates with one retained version, a switch that fails
// at its last rename keeping both versions, rollback and discard.
#include "plugins/installed_plugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/command_error.h"
#include "support/failing_file_system.h"
#include "db/database.h"
#include "db/db.h"
#include "plugins/plugin_ids.h"
#include "plugins/plugin_staging.h"
#include "support/plugin_trees.h"
#include "support/temp_dir.h"

namespace qm::plugins {
namespace {
namespace fs = std::filesystem;
using testing_support::read_text_file;
using testing_support::TempDir;
using testing_support::Tree;
using testing_support::tree_of;
using testing_support::write_text_file;

// Checks how installed plugins move between the folders under "plugins": candidates wait in
// ".candidates" under a token, the current version sits in a folder named by the plugin id, and
// one earlier version is kept in ".rollback". A switch copies a candidate into place and retains
// what was current, a rollback brings the retained version back, and the listing repairs or sweeps
// what an interrupted switch left. Commit and uninstall also consult the update journal in the
// database. Most tests tell versions apart by comparing whole trees, and the last ones make
// file-system calls fail to see which state remains.
std::string manifest_of(std::string_view id, int version) {
  return testing_support::installable_plugin_manifest(id, R"("version":)" + std::to_string(version));
}

// Stages version `version` of `id` from a payload and answers its token.
std::string stage(const fs::path& data, const std::string& id, int version) {
  // The version number goes into both files, so a folder that mixed two versions would not match
  // either tree.
  auto staged = stage_plugin_files(data, id,
                                   {{"manifest.json", manifest_of(id, version), std::nullopt},
                                    {"main.js", "v" + std::to_string(version), std::nullopt}});
  EXPECT_TRUE(staged.has_value()) << staged.error();
  return staged->token;
}

// These are the files that stage writes for the same version, byte for byte: version 2 has "v2" as
// its main.js. The two functions have to change together.
Tree version_tree(std::string_view id, int version) {
  return {{"manifest.json", manifest_of(id, version)}, {"main.js", "v" + std::to_string(version)}};
}

TEST(InstalledPlugins, ListingRepairsSweepsAndLetsShippedPluginsHideInstalledOnes) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path plugins = data / "plugins";
  const fs::path shipped = data / "bundled-plugins";
  // dictionary exists both as an installed and as a shipped plugin, and the listing must show the
  // shipped one.
  write_text_file(plugins / "dictionary" / "manifest.json", "installed dictionary");
  write_text_file(shipped / "dictionary" / "manifest.json", "shipped dictionary");
  write_text_file(shipped / "tts" / "manifest.json", "shipped tts");
  // A shipped folder is held to the id rule as well, so this one is left out of the listing.
  write_text_file(shipped / "No_Id" / "manifest.json", "bad id");
  write_text_file(shipped / ".version", "0.1.0");
  write_text_file(plugins / "zeta" / "manifest.json", "zeta, not parsed");
  // The folder's name is the id. The manifest is handed on as text, so the different id inside it
  // changes nothing.
  write_text_file(plugins / "alpha-" / "manifest.json", "{\"id\":\"another\"}");
  // Each of these is left out: an upper-case letter, an underscore, a leading dot, and a folder
  // without a manifest.
  for (const char* hidden : {"Reader", "a_b", ".hidden", "no-manifest"}) {
    write_text_file(plugins / hidden / (std::string(hidden) == "no-manifest" ? "main.js" : "manifest.json"), "x");
  }
  write_text_file(plugins / "file", "a file, not a plugin");
  // The manifest is not valid UTF-8, so it cannot be handed on as text and the plugin is not
  // listed.
  write_text_file(plugins / "bad-utf8" / "manifest.json", "\xff");
  // The link leads to a valid plugin, yet it is not listed: a plugin has to be a real folder.
  fs::create_directory_symlink(plugins / "zeta", plugins / "linked");
  // An interrupted switch: the retained version, a work directory, no current version.
  write_text_file(plugins / ".rollback" / "reader" / "manifest.json", "retained reader");
  // zeta has a current version, so its retained one must stay where it is. reader has none, so its
  // retained version is brought back.
  write_text_file(plugins / ".rollback" / "zeta" / "manifest.json", "older zeta");
  write_text_file(plugins / ".installing-123" / "manifest.json", "half copy");
  write_text_file(plugins / ".failed-reader-123" / "manifest.json", "failed");

  ShippedPluginsLookup root = [&]() -> std::optional<fs::path> { return shipped; };
  const auto listed = list_plugins(data, root);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The entries are sorted by id across both sources, and the flag is true for the shipped ones.
  EXPECT_EQ(*listed, (std::vector<PluginEntry>{{"alpha-", "{\"id\":\"another\"}", false},
                                               {"dictionary", "shipped dictionary", true},
                                               {"reader", "retained reader", false},
                                               {"tts", "shipped tts", true},
                                               {"zeta", "zeta, not parsed", false}}));
  EXPECT_FALSE(fs::exists(plugins / ".installing-123"));
  EXPECT_FALSE(fs::exists(plugins / ".failed-reader-123"));
  // The repair moves the retained reader into place and does not copy it, so nothing is left to
  // roll back to.
  EXPECT_FALSE(fs::exists(plugins / ".rollback" / "reader"));
  EXPECT_EQ(read_text_file(plugins / ".rollback" / "zeta" / "manifest.json"), "older zeta");

  // Without shipped plugins (none managed, or unavailable) the installed dictionary shows.
  for (const ShippedPluginsLookup& none : {ShippedPluginsLookup{}, ShippedPluginsLookup([] { return std::optional<fs::path>(); })}) {
    const auto plain = list_plugins(data, none).value();
    // The four are alpha-, dictionary, reader and zeta. tts existed only as a shipped plugin and
    // disappears with the lookup.
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(plain[1], (PluginEntry{"dictionary", "installed dictionary", false}));
  }
}

TEST(InstalledPlugins, SwitchesRetainOneVersionAndRollbackConsumesIt) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path plugins = plugins_dir(data).value();
  // All three candidates are staged before the first switch, so several can wait for one plugin
  // side by side.
  const std::string t1 = stage(data, "reader", 1), t2 = stage(data, "reader", 2), t3 = stage(data, "reader", 3);

  EXPECT_EQ(switch_to_plugin_candidate(plugins, t1).value(), (PluginEntry{"reader", manifest_of("reader", 1), false}));
  EXPECT_EQ(tree_of(plugins / "reader"), version_tree("reader", 1));
  // The first switch has no current version to replace, so nothing is retained.
  EXPECT_FALSE(fs::exists(plugins / ".rollback" / "reader"));
  ASSERT_TRUE(switch_to_plugin_candidate(plugins, t2).has_value());
  EXPECT_EQ(tree_of(plugins / ".rollback" / "reader"), version_tree("reader", 1));
  ASSERT_TRUE(switch_to_plugin_candidate(plugins, t3).has_value());
  EXPECT_EQ(tree_of(plugins / "reader"), version_tree("reader", 3));
  // Only one version is retained: moving to 3 keeps 2 and drops 1.
  EXPECT_EQ(tree_of(plugins / ".rollback" / "reader"), version_tree("reader", 2));
  // The candidates stay; nothing but the retained version is left in ".rollback".
  EXPECT_EQ(tree_of(plugins / ".candidates" / t1), version_tree("reader", 1));
  // Counting the entries also shows that no set-aside older version was left in this folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(plugins / ".rollback"), fs::directory_iterator()), 1);

  // The rollback replaces version 3 with version 2 and does not retain version 3. The retained
  // place is then empty, so a second rollback has nothing to bring back.
  EXPECT_EQ(rollback_plugin(data, "reader").value(), (PluginEntry{"reader", manifest_of("reader", 2), false}));
  EXPECT_EQ(tree_of(plugins / "reader"), version_tree("reader", 2));
  EXPECT_EQ(rollback_plugin(data, "reader").error(), "no previous version retained for \"reader\"");
  EXPECT_EQ(rollback_plugin(data, "Reader").error(), "invalid plugin id");
  // The replaced version must be gone completely, not left under a ".failed-" name for the next
  // listing to sweep.
  for (const auto& e : fs::directory_iterator(plugins)) EXPECT_FALSE(e.path().filename().string().starts_with(".failed-"));

  // Retained only (an interrupted uninstall): the rollback makes it current.
  fs::rename(plugins / "reader", plugins / ".rollback" / "reader");
  EXPECT_EQ(rollback_plugin(data, "reader").value().manifest, manifest_of("reader", 2));

  EXPECT_EQ(switch_to_plugin_candidate(plugins, "not-a-token").error(), "invalid plugin candidate token");
  // The token is well formed but names no candidate, so the answer is about the missing manifest
  // and not about the token.
  EXPECT_EQ(switch_to_plugin_candidate(plugins, "6f2c3c1e-0a8b-4c7e-9d35-1f0e2a4b5c6d").error(),
            "plugin candidate is missing manifest.json");
}

// A tree that an earlier build let hold a name the backup archive refuses (a file's, or an empty folder's) does not enter the plugin's
// place, neither as the candidate an update switches to nor as the retained version brought back: the
// step answers the rule's message and the name, and leaves both versions as they were.
TEST(InstalledPlugins, ATreeHoldingANameTheBackupRefusesIsNeitherSwitchedToNorBroughtBack) {
  // A byte that is not UTF-8 appears in the message as the replacement character: the single byte
  // FF in the name becomes the three bytes EF BF BD in the refusal.
  const struct {
    std::string name;
    std::string refusal;
    bool empty_folder = false;
  } cases[] = {
      {"a:b.txt", "non-portable archive member path: a:b.txt"},
      {"lib/CON.txt", "non-portable archive member path: lib/CON.txt"},
      {"trail.", "non-portable archive member path: trail."},
      {"a\tb.txt", "invalid archive member path: a\tb.txt"},
      {"bad\xFF.txt", "invalid archive member path: bad\xEF\xBF\xBD.txt"},
      {"a:b", "non-portable archive member path: a:b", true},
      {"lib/AUX", "non-portable archive member path: lib/AUX", true},
      {"bad\xFF", "invalid archive member path: bad\xEF\xBF\xBD", true},
      // Hidden names too: the backup takes them as members.
      {".a:b", "non-portable archive member path: .a:b"},
      {".cache/CON.txt", "non-portable archive member path: .cache/CON.txt"},
      {".x?y", "non-portable archive member path: .x?y", true},
  };
  // An empty folder holds no file that could bring its name up, so these cases show that folder
  // names are checked in their own right.
  const auto add = [](const fs::path& tree, const auto& c) {
    if (c.empty_folder) fs::create_directories(tree / c.name);
    else write_text_file(tree / c.name, "x");
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path plugins = plugins_dir(data).value();
    // After the two switches below, version 2 is current, version 1 is retained and version 3
    // still waits as a candidate.
    const std::string t1 = stage(data, "reader", 1), t2 = stage(data, "reader", 2), t3 = stage(data, "reader", 3);
    ASSERT_TRUE(switch_to_plugin_candidate(plugins, t1).has_value());
    ASSERT_TRUE(switch_to_plugin_candidate(plugins, t2).has_value());
    // The name is added after staging, so the refusal must come from the switch's own check of the
    // candidate tree.
    add(plugins / ".candidates" / t3, c);
    EXPECT_EQ(switch_to_plugin_candidate(plugins, t3).error(), c.refusal) << c.name;
    EXPECT_EQ(tree_of(plugins / "reader"), version_tree("reader", 2)) << c.name;
    EXPECT_EQ(tree_of(plugins / ".rollback" / "reader"), version_tree("reader", 1)) << c.name;

    // The same name now goes into the retained tree. The candidate with the bad name plays no part
    // in the rollback.
    add(plugins / ".rollback" / "reader", c);
    EXPECT_EQ(rollback_plugin(data, "reader").error(), c.refusal) << c.name;
    EXPECT_EQ(tree_of(plugins / "reader"), version_tree("reader", 2)) << c.name;
    // The refused tree is left whole, with the offending name in it: a refusal neither repairs nor
    // deletes anything.
    EXPECT_TRUE(fs::exists(plugins / ".rollback" / "reader" / c.name)) << c.name;
  }
}

TEST(InstalledPlugins, AFailedSwitchKeepsTheRetainedVersion) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path plugins = plugins_dir(data).value();
  const std::string token = stage(data, "reader", 2);
  // A retained version without a current one, so the switch has an older version to put at risk
  // but nothing to replace.
  write_text_file(plugins / ".rollback" / "reader" / "manifest.json", manifest_of("reader", 1));
  // A dangling link where the current version goes: it does not exist, and the last rename fails on it.
  fs::create_symlink(dir.path() / "nowhere", plugins / "reader");

  // An existence check follows the link and finds nothing, so the switch goes ahead as if the
  // place were free. The rename then fails, because a directory cannot replace a name that is not
  // a directory.
  const auto switched = switch_to_plugin_candidate(plugins, token);
  ASSERT_FALSE(switched.has_value());
  EXPECT_TRUE(switched.error().starts_with("could not switch to plugin candidate: ")) << switched.error();
  // The whole ".rollback" folder is compared, which shows both that version 1 is back in its place
  // and that nothing else was left beside it.
  EXPECT_EQ(tree_of(plugins / ".rollback"), (Tree{{"reader/manifest.json", manifest_of("reader", 1)}}));
  for (const auto& e : fs::directory_iterator(plugins)) EXPECT_FALSE(e.path().filename().string().starts_with(".installing-"));
}

TEST(InstalledPlugins, DiscardRemovesOnlyCandidatesThatOpen) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::string token = stage(data, "reader", 1);
  EXPECT_TRUE(discard_plugin_candidate(data, token).has_value());
  EXPECT_FALSE(fs::exists(data / "plugins" / ".candidates" / token));
  // Discarding the same token twice is an error and not a silent success, because the candidate no
  // longer opens.
  EXPECT_EQ(discard_plugin_candidate(data, token).error(), "plugin candidate is missing manifest.json");
  EXPECT_EQ(discard_plugin_candidate(data, "x").error(), "invalid plugin candidate token");
}

// A prepared (or accepted) journal row of `plugin` for `token`, as the update commands would leave it.
void journal_row(db::Db& db, const std::string& update_id, const std::string& plugin, const std::string& token,
                 const std::string& phase = "prepared", const std::string& baseline = "") {
  // By default the baseline is a valid snapshot of a plugin without data. A caller passes its own
  // text to get a row that cannot be read.
  const std::string snapshot =
      baseline.empty() ? R"({"pluginId":")" + plugin + R"(","kv":{},"documents":[],"schema":null})" : baseline;
  db.with([&](sql::Connection& conn) {
    sql::Statement insert(conn,
                          "INSERT INTO plugin_update_journal (update_id,plugin_id,candidate_token,had_previous,"
                          "baseline_json,phase,accepted_json) VALUES (?1,?2,?3,0,?4,?5,?6)");
    insert.bind(1, update_id).bind(2, plugin).bind(3, token).bind(4, snapshot).bind(5, phase);
    // accepted_json is filled only in the accepted phase and is null before it, so the row agrees
    // with its phase.
    if (phase == "accepted") insert.bind(6, snapshot); else insert.bind_null(6);
    insert.run();
  });
}

void clear_journal(db::Db& db) {
  db.with([](sql::Connection& conn) { conn.exec("DELETE FROM plugin_update_journal"); });
}

// Turns the exception into a value that can be compared. Success gives the message
// "<uninstalled>", so a test can expect either outcome in the same way.
CommandError uninstall_error(db::Db& db, const fs::path& data, const std::string& id, const ShippedPluginsLookup& shipped) {
  try {
    uninstall_plugin(db, data, id, shipped);
  } catch (const CommandError& e) {
    return e;
  }
  return CommandError("", "<uninstalled>");
}

TEST(InstalledPlugins, CommitAndUninstallFollowTheUpdateJournalAndSpareShippedPlugins) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  db::Db db(db::open_database(data).connection);
  const fs::path shipped_dir = dir.path() / "bundled-plugins";
  write_text_file(shipped_dir / "tts" / "manifest.json", R"({"id":"tts"})");
  const ShippedPluginsLookup shipped = [&]() -> std::optional<fs::path> { return shipped_dir; };
  // The two ids differ in letter case on purpose: the second shows that an update id is looked up
  // as written and not lowered first.
  const std::string u1 = "7d2e4c1a-9b3f-4a6e-8c5d-0e1f2a3b4c01", u2 = "7D2E4C1A-9B3F-4A6E-8C5D-0E1F2A3B4C02";

  const std::string tts = stage(data, "tts", 1);
  // The journal row matches the candidate, so the refusal can only come from the plugin being
  // shipped.
  journal_row(db, u1, "tts", tts);
  EXPECT_EQ(commit_plugin_candidate(db, data, tts, u1, shipped).error(), "\"tts\" is a built-in plugin and cannot be replaced");
  // Without the row, the refusal to uninstall cannot be put down to a pending update.
  clear_journal(db);
  EXPECT_EQ(uninstall_error(db, data, "tts", shipped), CommandError::internal("\"tts\" is a built-in plugin and cannot be uninstalled"));
  // Neither refusal touches the candidate. It stays to the end of the test and is the one thing
  // left after the uninstall below.
  EXPECT_TRUE(fs::exists(data / "plugins" / ".candidates" / tts));

  const std::string t1 = stage(data, "reader", 1), other = stage(data, "reader", 2);
  // An empty plugin name means that no journal row is written. Errors are matched by their
  // beginning, because the text after "[internal] " depends on how the reading failed.
  const struct {
    const char* rule;
    std::string plugin, token, phase, baseline;
    std::string error;
  } refusals[] = {
      {"no entry", "", "", "", "", "plugin update baseline is missing"},
      {"another token", "reader", other, "prepared", "", "plugin candidate does not match its durable update baseline"},
      {"another plugin", "writer", t1, "prepared", "", "plugin candidate does not match its durable update baseline"},
      {"already accepted", "reader", t1, "accepted", "", "plugin candidate does not match its durable update baseline"},
      {"a journal row that does not read", "reader", t1, "prepared", "[1]", "[internal] "},
  };
  for (const auto& r : refusals) {
    if (!r.plugin.empty()) journal_row(db, u1, r.plugin, r.token, r.phase, r.baseline);
    const auto committed = commit_plugin_candidate(db, data, t1, u1, shipped);
    ASSERT_FALSE(committed.has_value()) << r.rule;
    EXPECT_TRUE(committed.error().starts_with(r.error)) << r.rule << ": " << committed.error();
    // Each refusal must come before any file is put in place.
    EXPECT_FALSE(fs::exists(data / "plugins" / "reader")) << r.rule;
    // The cases share one update id, so a row left behind would be found by the next case.
    clear_journal(db);
  }

  // The update id is used as given: upper case, here.
  journal_row(db, u2, "reader", t1);
  EXPECT_EQ(commit_plugin_candidate(db, data, t1, u2, shipped).value(), (PluginEntry{"reader", manifest_of("reader", 1), false}));
  // A commit leaves its journal row in place. While the phase is still "prepared" the row blocks
  // the uninstall, and the files stay as they are.
  EXPECT_EQ(uninstall_error(db, data, "reader", shipped),
            CommandError("plugin/recovery-required", "Resolve the durable plugin update before removing its files"));
  EXPECT_EQ(tree_of(data / "plugins" / "reader"), version_tree("reader", 1));
  db.with([](sql::Connection& conn) {
    // Accepting the update ends the pending state, and the same uninstall then goes through.
    conn.exec("UPDATE plugin_update_journal SET phase='accepted', accepted_json=baseline_json");
  });
  // Two more places where a plugin leaves files: the previous version kept for an update, and the
  // retained version. The uninstall has to clear both.
  write_text_file(data / "plugins" / ".updates" / u2 / "previous" / "manifest.json", "{}");
  write_text_file(data / "plugins" / ".rollback" / "reader" / "manifest.json", manifest_of("reader", 0));
  EXPECT_EQ(uninstall_error(db, data, "reader", shipped).message, "<uninstalled>");
  // Everything of reader is gone, including both of its candidates and not just the committed one.
  // The candidate of tts belongs to another plugin and is kept.
  EXPECT_EQ(tree_of(data / "plugins"), (Tree{{".candidates/" + tts + "/main.js", "v1"},
                                             {".candidates/" + tts + "/manifest.json", manifest_of("tts", 1)}}));
  // Uninstalling a plugin that is no longer there succeeds, so an interrupted uninstall can be run
  // again.
  EXPECT_EQ(uninstall_error(db, data, "reader", shipped).message, "<uninstalled>");
  EXPECT_EQ(uninstall_error(db, data, "Reader", shipped), CommandError::internal("invalid plugin id"));

  // A poisoned lock: the commit answers the lock's own text, the uninstall the database core's error.
  EXPECT_THROW(db.with([](sql::Connection&) { throw std::runtime_error("fault"); }), std::runtime_error);
  // Staging works on files alone, so it still succeeds after the lock is poisoned.
  const std::string t2 = stage(data, "reader", 3);
  // There is no journal row for this update either, but the lock's error is the one reported,
  // since the journal cannot be read without the lock.
  EXPECT_EQ(commit_plugin_candidate(db, data, t2, u1, shipped).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(uninstall_error(db, data, "reader", shipped), db_error_poisoned());
}

// The names of a folder's entries, sorted.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  // With an error code a missing or unreadable folder ends the loop and does not throw, so a wrong
  // state shows up as a failed comparison of names.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A directory is read in no particular order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

// The nested folders make the copy create directories below the root. Every file carries the
// version, so one file from another version is enough to make the comparison fail.
Tree layered_tree(int version) {
  const std::string v = std::to_string(version);
  return {{"manifest.json", manifest_of("reader", version)}, {"main.js", "v" + v}, {"lib/util.js", "util " + v},
          {"lib/data/words.txt", "words " + v}};
}

void write_tree(const fs::path& root, const Tree& tree) {
  for (const auto& [path, text] : tree) write_text_file(root / path, text);
}

// A commit is a copy, three renames, flushes and a removal. Each call of the file-system seam it makes
// fails in turn; whatever the step, once the listing has made its repairs the plugin is either the
// old version with the old one retained or the new version with the old one retained, and no work
// folder is left.
TEST(InstalledPlugins, ACommitFailedAtAnyStepLeavesTheOldOrTheNewVersion) {
  const std::string update = "7d2e4c1a-9b3f-4a6e-8c5d-0e1f2a3b4c09";
  // The number of the file-system call that fails, starting at 1. Each round moves the failure one
  // call further, until a commit finishes before reaching call n.
  int n = 1;
  // Four files, each opened, written and flushed, give 12 calls in the copy alone. The final check
  // asks for more than that, so the failures must also have reached the steps around the copy.
  int failed_commits = 0;
  for (;; ++n) {
    // The limit ends the test if the commit never completes cleanly; otherwise the loop would have
    // no end.
    ASSERT_LT(n, 500) << "the commit never ran without a failing call";
    // Every round gets a new folder and database, because a failed commit may leave files that
    // would change the calls of the next one.
    TempDir dir;
    const fs::path data = dir.path() / "data";
    db::Db db(db::open_database(data).connection);
    const fs::path plugins = plugins_dir(data).value();
    write_tree(plugins / "reader", layered_tree(1));
    // The starting point is version 1 as current and 0 as retained, with version 2 waiting as the
    // candidate.
    write_tree(plugins / ".rollback" / "reader", layered_tree(0));
    std::vector<PluginFile> files;
    for (const auto& [path, text] : layered_tree(2)) files.push_back({path, text, std::nullopt});
    const auto staged = stage_plugin_files(data, "reader", files);
    ASSERT_TRUE(staged.has_value()) << staged.error();
    journal_row(db, update, "reader", staged->token);

    FailingFileSystem disk;
    // This counts calls of every kind together, unlike fail, which picks one kind of call.
    disk.fail_nth(EIO, n);
    const auto committed = commit_plugin_candidate(db, data, staged->token, update, {}, disk);
    // No failure was reached, so the commit made fewer than n calls and every one of them has had
    // its turn. This round checks the plain result and ends the loop.
    if (!disk.failed()) {
      ASSERT_TRUE(committed.has_value()) << committed.error();
      EXPECT_EQ(tree_of(plugins / "reader"), layered_tree(2));
      EXPECT_EQ(tree_of(plugins / ".rollback" / "reader"), layered_tree(1));
      break;
    }
    // A failing call does not always fail the commit, so a round with a failure may still answer
    // success. Only failed commits are counted, and each must pass on the error of the disk.
    if (!committed) {
      ++failed_commits;
      EXPECT_TRUE(committed.error().ends_with("Input/output error (os error 5)")) << n << ": " << committed.error();
    }
    // The listing comes before the checks because it does the repairs. A commit stopped between
    // two renames may leave the plugin without a current version until then.
    ASSERT_TRUE(list_plugins(data, {}).has_value()) << n;
    // A failed commit must leave version 1 current and 0 retained, a successful one version 2 and
    // 1. The retained version is thus now - 1 in both cases.
    const int now = committed ? 2 : 1;
    EXPECT_EQ(tree_of(plugins / "reader"), layered_tree(now)) << "call " << n;
    EXPECT_EQ(tree_of(plugins / ".rollback" / "reader"), layered_tree(now - 1)) << "call " << n;
    // The exact list of names shows that no ".installing-" or ".failed-" folder outlives the
    // repairs.
    EXPECT_EQ(entry_names(plugins), (std::vector<std::string>{".candidates", ".rollback", "reader"})) << "call " << n;
    EXPECT_EQ(entry_names(plugins / ".rollback"), std::vector<std::string>{"reader"}) << "call " << n;
    // The commit works on a copy, so the candidate stays complete whatever fails, and the commit
    // can be tried again with the same token.
    EXPECT_EQ(tree_of(plugins / ".candidates" / staged->token), layered_tree(2)) << "call " << n;
  }
  // The copy alone opens, writes and flushes every file of the candidate.
  EXPECT_GT(failed_commits, 12);
}

TEST(InstalledPlugins, ACommitOnAFullDiskAnswersTheRealError) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  db::Db db(db::open_database(data).connection);
  const std::string token = stage(data, "reader", 2);
  const std::string update = "7d2e4c1a-9b3f-4a6e-8c5d-0e1f2a3b4c0a";
  journal_row(db, update, "reader", token);
  FailingFileSystem disk;
  // Opening files still works and writing them does not, so the copy fails after its work folder
  // has been made.
  disk.fail(FileCall::Write, ENOSPC);
  // The caller gets the disk's own error text, not a general message about the switch.
  EXPECT_EQ(commit_plugin_candidate(db, data, token, update, {}, disk).error(), "No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(data / "plugins" / "reader"));
  // The work folder is already gone without a listing in between, so the commit itself cleaned up
  // after the failure.
  EXPECT_EQ(entry_names(data / "plugins"), (std::vector<std::string>{".candidates", ".rollback"}));
}

}  // namespace
}  // namespace qm::plugins
