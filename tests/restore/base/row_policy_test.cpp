/*
 * Checks how a restore picks its policy for a row. A table name selects one policy, and for the
 * key-value tables synced_preferences and app_kv the row's key selects a finer one. The table
 * catalogue is held against the tables of a freshly opened database, so a table added to the
 * schema without an entry fails here. Policy names are tied to their enum values in both
 * directions, and refusals are compared as whole errors, code and message together.
 */
#include "restore/base/row_policy.h"

#include <gtest/gtest.h>

#include <set>

#include "db/database.h"
#include "restore/1_plan/target_snapshot.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;

// The set finds a table listed twice, and the loop over the real schema finds a table with no
// entry. An entry whose table this database lacks passes both loops, which leaves room for tables
// that exist just in some SQLite builds.
TEST(RowPolicy, EveryTableOfTheSchemaHasExactlyOnePolicy) {
  std::set<std::string_view> catalogue;
  for (const TablePolicy& entry : table_policies())
    EXPECT_TRUE(catalogue.insert(entry.table).second) << entry.table << " is listed twice";

  testing_support::TempDir tmp;
  db::OpenedDatabase opened = db::open_database(tmp.path() / "data");
  opened.connection.exec("ANALYZE");  // sqlite_stat1 (and sqlite_stat4 where built in) are tables too
  for (const std::string& table : list_main_tables(opened.connection)) {
    EXPECT_EQ(error_of([&] { table_row_policy(table); }), testing_support::kNoError) << table;
  }
  // The loop above proves that a lookup does not throw; these lines prove that it returns the
  // policy of the right entry.
  EXPECT_EQ(table_row_policy("annotations_fts_idx"), RowPolicy::Rebuild);
  EXPECT_EQ(table_row_policy("app_kv"), RowPolicy::ReviewSettings);
  EXPECT_EQ(table_row_policy("blob_objects"), RowPolicy::BlobFiles);
}

TEST(RowPolicy, TablesOutsideTheCatalogueAreRefused) {
  // Near misses show that names are matched whole and with their case: "annotations_fts_id" is one
  // letter short of a listed table. The refused name ends the message, so for the empty name the
  // message stops after the colon and space.
  for (std::string_view table : {"sqlite_stat3", "Books", "books ", "annotations_fts_id", ""}) {
    EXPECT_EQ(error_of([&] { table_row_policy(table); }),
              CommandError("backup/incomplete", "backup table has no merge policy: " + std::string(table)))
        << table;
  }
}

// The keys sit on the edges of the rules. A prefix matches with nothing after it ("secret:") but
// not when cut short ("secret"). Where two prefixes fit, the longer one wins:
// "quire-mark-secret:sync.master" gives PreserveDevice, not ResealCredential. The schedule keys
// need a middle part between two dots that may be empty but holds no dot itself, so
// "quire-mark-plugin.a.b.schedule-runs" stays PluginData.
TEST(RowPolicy, PreferenceKeys) {
  struct Case {
    // The table matters as much as the key: a "quire-mark-secret:" key is a credential in app_kv
    // and an ordinary preference in synced_preferences.
    const char* table;
    const char* key;
    RowPolicy policy;
  } cases[] = {
      {"synced_preferences", "secret:", RowPolicy::TranslateRoamingSecret},
      {"synced_preferences", "secret:openai", RowPolicy::TranslateRoamingSecret},
      {"synced_preferences", "secret", RowPolicy::RoamingPreferences},
      {"synced_preferences", "Secret:x", RowPolicy::RoamingPreferences},
      {"synced_preferences", "quire-mark-secret:x", RowPolicy::RoamingPreferences},
      {"app_kv", "quire-mark-plugins-book-access", RowPolicy::PreserveDevice},
      {"app_kv", "quire-mark-plugins-book-access2", RowPolicy::ReviewSettings},
      {"app_kv", "quire-mark-secret:sync.", RowPolicy::PreserveDevice},
      {"app_kv", "quire-mark-secret:sync.master", RowPolicy::PreserveDevice},
      {"app_kv", "quire-mark-secret:sync", RowPolicy::ResealCredential},
      {"app_kv", "quire-mark-secret:openai", RowPolicy::ResealCredential},
      {"app_kv", "quire-mark-backup-restore-accepted:x", RowPolicy::PreserveDevice},
      {"app_kv", "quire-mark-sync-", RowPolicy::PreserveDevice},
      {"app_kv", "quire-mark-sync", RowPolicy::ReviewSettings},
      {"app_kv", "quire-mark-migrated-covers", RowPolicy::PreserveDevice},
      {"app_kv", "quire-mark-virtual-books", RowPolicy::VirtualBindings},
      {"app_kv", "quire-mark-virtual-bookz", RowPolicy::ReviewSettings},
      {"app_kv", "quire-mark-plugin-host.schema.", RowPolicy::PluginData},
      {"app_kv", "quire-mark-plugin-host.schema.rss", RowPolicy::PluginData},
      {"app_kv", "quire-mark-plugin-host.schema_", RowPolicy::ReviewSettings},
      {"app_kv", "quire-mark-plugin.rss.schedule-runs", RowPolicy::ReviewRuntimeHistory},
      {"app_kv", "quire-mark-plugin.rss.schedule-state", RowPolicy::ReviewRuntimeHistory},
      {"app_kv", "quire-mark-plugin..schedule-runs", RowPolicy::ReviewRuntimeHistory},
      {"app_kv", "quire-mark-plugin.a.b.schedule-runs", RowPolicy::PluginData},
      {"app_kv", "quire-mark-plugin.rss.schedule-state2", RowPolicy::PluginData},
      {"app_kv", "quire-mark-plugin.schedule-runs", RowPolicy::PluginData},
      {"app_kv", "quire-mark-plugin.", RowPolicy::PluginData},
      {"app_kv", "quire-mark-plugin.rss.feeds", RowPolicy::PluginData},
      {"app_kv", "quire-mark-app-settings", RowPolicy::ReviewSettings},
      {"app_kv", "short", RowPolicy::ReviewSettings},
      {"app_kv", "", RowPolicy::ReviewSettings},
  };
  // Compared by name, so that a mismatch prints as words.
  for (const auto& c : cases)
    EXPECT_EQ(row_policy_name(preference_row_policy(c.table, c.key)), row_policy_name(c.policy))
        << c.table << " " << c.key;
}

TEST(RowPolicy, NamesParseBack) {
  // The position in this list is the expected enum value, from 0 for "domain-state" to 16 for
  // "blob-files". Reordering the enum or inserting into it fails below; a policy appended at its
  // end is covered once its name is added here.
  const std::vector<std::string_view> names = {
      "domain-state",     "conversation-state",  "plugin-data",          "legacy-data",
      "review-settings",  "virtual-bindings",    "roaming-preferences",  "reseal-credential",
      "translate-roaming-secret", "preserve-device", "recover-reading",  "review-runtime-history",
      "rebuild",          "schema",              "event-identity",       "plugin-journal",
      "blob-files"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const RowPolicy policy = parse_row_policy(names[i]);
    EXPECT_EQ(static_cast<std::size_t>(policy), i) << names[i];
    EXPECT_EQ(row_policy_name(policy), names[i]);
  }
  // Parsing is exact about case, spaces and the hyphen. Unlike the table refusal, this message
  // does not carry the rejected name.
  for (std::string_view bad : {"Rebuild", "rebuild ", "", "blob_files"})
    EXPECT_EQ(error_of([&] { parse_row_policy(bad); }), CommandError("internal", "unknown backup row policy")) << bad;
}

}  // namespace
}  // namespace qm::restore
