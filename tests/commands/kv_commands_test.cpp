// The key-value and wipe commands end to end in one process: a call through the dispatch table, the
// storage executor, a real database, the start-at-login manager (scripted), the file-association
// registry (a real file) and the external-open queue, and the reply as the page receives it.
#include "commands/kv_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "desktop/desktop_shell.h"
#include "desktop/external_open_queue.h"
#include "desktop/file_association_apply.h"
#include "desktop/settings_writes.h"
#include "desktop/startup_manager.h"
#include "json/value.h"
#include "shell/app_builder.h"
#include "app/dispatch_table.h"
#include "support/scripted_startup_manager.h"
#include "support/shell_test_support.h"
#include "support/storage_test_app.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "db/db.h"
#include "db/query.h"

namespace qm::commands {
namespace {

using desktop::ExternalFilePolicy;

// Each test drives the commands through `call`, which gives the reply as one string, and then
// looks at the state behind it: the scripted manager, the queue and the database rows. `app` owns
// the services the commands work with, while `manager` and `queue` are non-owning views of two of
// them. SetUp must register the start-at-login manager and the file-association store before the
// first call, because changing or deleting the general settings reaches both. Each test gets a
// fresh fixture, so state carries over between calls but not between tests.
struct KvCommandsFixture : ::testing::Test, shell::testing::StorageTestApp {
  desktop::ScriptedStartupManager* manager = nullptr;
  // Base classes are constructed before members, so `app` already exists when this initializer
  // runs. The queue starts with one path, which gives the wipe something to drop.
  desktop::ExternalOpenQueue& queue = app.manage<desktop::ExternalOpenQueue>(std::vector<std::string>{"/books/a.epub"});

  void SetUp() override {
    auto m = std::make_unique<desktop::ScriptedStartupManager>();
    // The raw pointer has to be taken before the move below, which leaves `m` empty. The object
    // then belongs to `app`, so `manager` must not be used beyond the lifetime of `app`.
    manager = m.get();
    app.manage<desktop::StartAtLogin>(desktop::StartAtLogin{std::move(m)});
    app.manage<desktop::FileAssociationStore>(dir.path() / "local");
    desktop::commit_queue_policy(queue, true);
  }

  // The lambda's `auto` return type yields a copy, so nothing refers into the queue's state once
  // `with` has returned.
  ExternalFilePolicy policy() { return queue.state.with([](auto& f) { return f.policy; }); }
  std::string epoch() { return queue.state.with([](auto& f) { return f.epoch; }); }
  // Reads column 0 of the first result row directly from the database, past the commands. It suits
  // queries that yield one integer, such as a `count(*)`.
  std::int64_t rows(std::string_view sql) {
    return db.with([&](sql::Connection& conn) {
      sql::Statement st = conn.prepare(sql);
      return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
    });
  }
};

// One step of a session on one database: the call, the reply, and what the desktop integration shows
// afterwards. `untouched`: the step never asked the start-at-login manager anything.
struct Step {
  // Empty for a step that merely follows up the one before it; the failure message still
  // identifies it by command and arguments.
  const char* rule;
  const char* cmd;
  const char* args;
  // The whole reply is compared: `ok` and the JSON result, `error` with a code and a message, or
  // `text` and a plain message for arguments that could not be read.
  const char* reply;
  // Without a value the state is not checked at all, which is weaker than expecting it to be
  // unchanged. The same holds for `files`.
  std::optional<bool> launch = std::nullopt;
  std::optional<ExternalFilePolicy> files = std::nullopt;
  // False leaves the manager's read count unchecked; it does not demand that the manager was
  // asked.
  bool untouched = false;
};

// The steps share one database and build on each other, so their order matters. The closing
// `load_kv_all`, for example, expects exactly the rows `a` and `b` written after the empty prefix
// had cleared the table. A step inserted in between must leave the rows and the desktop state that
// later steps count on.
TEST_F(KvCommandsFixture, EdgeCasesOfTheSevenCommands) {
  // Stored values are strings that often hold JSON themselves, hence the doubled escaping. For a
  // replace, the full key is the prefix followed by the entry name: `quire-mark-` and
  // `general-settings` give the settings key. Steps that expect `launch` to be false after a
  // delete come after one that set it to true, so the change is visible. The schema version limit
  // is tested on both sides: 9007199254740991 is stored, 9007199254740992 is refused.
  const Step steps[] = {
      {"load_kv_all of an empty table", "load_kv_all", "{}", "ok {}"},
      {"get_kv without a row", "get_kv", R"({"key":"k"})", "ok null"},
      {"set_kv of the text null", "set_kv", R"({"key":"k","value":"null"})", "ok null", {}, {}, true},
      {"the text null comes back as a string", "get_kv", R"({"key":"k"})", R"(ok "null")"},
      {"set_kv stores text that is not JSON", "set_kv", R"({"key":"raw","value":"not json {"})", "ok null"},
      {"and returns it unchanged", "get_kv", R"({"key":"raw"})", R"(ok "not json {")"},
      {"an empty batch", "set_kv_batch", R"({"entries":[]})", "ok null"},
      {"a batch applies in order, null deletes", "set_kv_batch",
       R"({"entries":[["a","1"],["k",null],["a","2"]]})", "ok null", {}, {}, true},
      {"the last write of a key decides", "get_kv", R"({"key":"a"})", R"(ok "2")"},
      {"the deleted key", "get_kv", R"({"key":"k"})", "ok null"},
      {"delete_kv without a row", "delete_kv", R"({"key":"missing"})", "ok null", {}, {}, true},
      {"general settings that are no object", "set_kv",
       R"({"key":"quire-mark-general-settings","value":"[]"})",
       "error plugin/invalid-argument General settings must be an object", false, ExternalFilePolicy::Accepting,
       true},
      {"nothing was written", "get_kv", R"({"key":"quire-mark-general-settings"})", "ok null"},
      {"general settings switch both preferences", "set_kv",
       R"({"key":"quire-mark-general-settings","value":"{\"launchAtStartup\":true,\"fileAssociations\":false}"})",
       "ok null", true, ExternalFilePolicy::Refusing},
      {"delete_kv of the general settings applies the defaults", "delete_kv",
       R"({"key":"quire-mark-general-settings"})", "ok null", false, ExternalFilePolicy::Accepting},
      {"a batch whose last general-settings write decides", "set_kv_batch",
       R"({"entries":[["quire-mark-general-settings","[]"],["quire-mark-general-settings","{\"launchAtStartup\":true}"]]})",
       "ok null", true, ExternalFilePolicy::Accepting},
      {"a replace under quire-mark- that carries general-settings keeps them", "replace_kv_prefix",
       R"({"prefix":"quire-mark-","entries":{"general-settings":"{\"launchAtStartup\":true}","x":"1"}})",
       "ok null", true},
      {"one that leaves them out deletes them", "replace_kv_prefix", R"({"prefix":"quire-mark-","entries":{}})",
       "ok null", false, ExternalFilePolicy::Accepting},
      {"", "get_kv", R"({"key":"quire-mark-x"})", "ok null"},
      {"a prefix longer than the key never involves the desktop", "replace_kv_prefix",
       R"({"prefix":"quire-mark-general-settings-more","entries":{"":"1"}})", "ok null", {}, {}, true},
      {"nor does a prefix the key does not begin with", "replace_kv_prefix",
       R"({"prefix":"other:","entries":{"a":"1"}})", "ok null", {}, {}, true},
      {"the whole key as prefix takes the empty name", "replace_kv_prefix",
       R"({"prefix":"quire-mark-general-settings","entries":{"":"{\"launchAtStartup\":true}"}})", "ok null", true},
      {"", "get_kv", R"({"key":"quire-mark-general-settings"})", R"(ok "{\"launchAtStartup\":true}")"},
      {"", "set_kv", R"({"key":"quire-mark-secret:api","value":"\"sealed\""})", "ok null"},
      {"the empty prefix deletes every row, sealed secrets too, with the defaults", "replace_kv_prefix",
       R"({"prefix":"","entries":{}})", "ok null", false, ExternalFilePolicy::Accepting},
      {"", "load_kv_all", "{}", "ok {}"},
      {"load_kv_all answers every row as a string", "set_kv_batch",
       R"({"entries":[["b","{\"x\":1}"],["a","true"]]})", "ok null"},
      {"", "load_kv_all", "{}", R"(ok {"a":"true","b":"{\"x\":1}"})"},
      // The entries the open of a backup reads by its rules are held to them where they come in: the whole
      // write is refused, naming the item.
      {"a batch with a plugin schema version of 1.5", "set_kv_batch",
       R"({"entries":[["c","1"],["quire-mark-plugin-host.schema.demo","1.5"]]})",
       "error plugin/invalid-argument invalid stored plugin schema version: demo", {}, {}, true},
      {"a schema version of a key that is no plugin id", "set_kv",
       R"({"key":"quire-mark-plugin-host.schema.Demo","value":"2"})",
       "error plugin/invalid-argument invalid stored plugin schema version: Demo"},
      {"a replace holding a virtual book registry that is no object", "replace_kv_prefix",
       R"({"prefix":"quire-mark-","entries":{"virtual-books":"[]"}})",
       "error plugin/invalid-argument invalid virtual book registry: quire-mark-virtual-books", {}, {}, true},
      {"a registry that is not JSON", "set_kv", R"({"key":"quire-mark-virtual-books","value":"{"})",
       "error plugin/invalid-argument EOF while parsing an object at line 1 column 1: quire-mark-virtual-books"},
      // A schema version is held to its strictest reader, the restore's program review: the decimal text
      // of the number and nothing else, though the JSON reader would take the white space.
      {"a schema version after a space", "set_kv", R"({"key":"quire-mark-plugin-host.schema.demo","value":" 3"})",
       "error plugin/invalid-argument invalid stored plugin schema version: demo"},
      {"a schema version before a line end", "set_kv",
       R"({"key":"quire-mark-plugin-host.schema.demo","value":"3\n"})",
       "error plugin/invalid-argument invalid stored plugin schema version: demo"},
      {"a schema version of 2^53", "set_kv",
       R"({"key":"quire-mark-plugin-host.schema.demo","value":"9007199254740992"})",
       "error plugin/invalid-argument invalid stored plugin schema version: demo"},
      {"the largest schema version", "set_kv",
       R"({"key":"quire-mark-plugin-host.schema.demo","value":"9007199254740991"})", "ok null"},
      {"", "delete_kv", R"({"key":"quire-mark-plugin-host.schema.demo"})", "ok null"},
      {"a value that is no string", "set_kv", R"({"key":"k","value":5})",
       "text invalid args `value` for command `set_kv`: invalid type: integer `5`, expected a string"},
      {"a missing key", "get_kv", "{}", "text invalid args `key` for command `get_kv`: command get_kv missing required key key"},
      {"a batch pair with a number", "set_kv_batch", R"({"entries":[["a",1]]})",
       "text invalid args `entries` for command `set_kv_batch`: invalid type: integer `1`, expected a string"},
      {"entries that are no map", "replace_kv_prefix", R"({"prefix":"","entries":[]})",
       "text invalid args `entries` for command `replace_kv_prefix`: invalid type: sequence, expected a map"},
      {"nothing was written by the refused calls", "load_kv_all", "{}", R"(ok {"a":"true","b":"{\"x\":1}"})"},
  };
  for (const Step& s : steps) {
    // The counter runs on through the whole session, so it is sampled before the call and an
    // untouched step is judged by the difference.
    const int reads = manager->reads;
    // A mismatch does not stop the loop, so one failing step can bring down later steps that
    // depend on its rows.
    EXPECT_EQ(call(s.cmd, s.args), s.reply) << s.rule << " (" << s.cmd << " " << s.args << ")";
    // Tests whether an expectation is present, not its value: an expected `false` is still
    // compared.
    if (s.launch) {
      EXPECT_EQ(manager->enabled, *s.launch) << s.rule;
    }
    if (s.files) {
      EXPECT_EQ(policy(), *s.files) << s.rule;
    }
    if (s.untouched) {
      EXPECT_EQ(manager->reads, reads) << s.rule;
    }
  }
}

TEST_F(KvCommandsFixture, WipeSwitchesStartAtLoginOffAndEmptiesTheTables) {
  // Start at login is switched on first; otherwise finding it off after the wipe would prove
  // nothing.
  ASSERT_EQ(call("set_kv", R"({"key":"quire-mark-general-settings","value":"{\"launchAtStartup\":true}"})"),
            "ok null");
  ASSERT_TRUE(manager->enabled);
  ASSERT_EQ(call("set_kv", R"({"key":"quire-mark-secret:api","value":"\"sealed\""})"), "ok null");
  // The complete reply is kept, to be compared with the one after the wipe, when the device must
  // have a different identity.
  const std::string device = call("local_device_get");
  const std::string e0 = epoch();

  EXPECT_EQ(call("wipe_all_data"), "ok null");
  EXPECT_FALSE(manager->enabled);
  EXPECT_EQ(policy(), ExternalFilePolicy::Accepting);
  EXPECT_NE(epoch(), e0);
  // The queue was built holding `/books/a.epub`, so an empty list means that path did not survive
  // the wipe.
  EXPECT_TRUE(desktop::take_external_open_files(queue).paths.empty());
  // The key-value table is not left bare: the settings and the secret are gone, but three marker
  // rows stand in it after a successful wipe.
  EXPECT_EQ(call("load_kv_all"),
            R"(ok {"quire-mark-migrated-memories-v1":"1","quire-mark-migrated-v1":"1","quire-mark-wipe-webview-pending":"1"})");
  EXPECT_NE(call("local_device_get"), device);
  // The web application clears its own marker through the key-value commands.
  EXPECT_EQ(call("delete_kv", R"({"key":"quire-mark-wipe-webview-pending"})"), "ok null");
}

TEST_F(KvCommandsFixture, WipeTouchesNoDataWhenStartAtLoginCannotBeSwitchedOff) {
  ASSERT_EQ(call("set_kv", R"({"key":"quire-mark-general-settings","value":"{\"launchAtStartup\":true}"})"),
            "ok null");
  // Set after the settings call, so that the registration is on when the wipe tries to switch it
  // off.
  manager->keep_state = true;  // the system accepts the change but keeps the registration
  // The wipe checks that the registration really went off and stops here if it did not. The lines
  // below show that the settings row is still there.
  EXPECT_EQ(call("wipe_all_data"), "error settings/unavailable Startup registration did not retain the requested state");
  EXPECT_TRUE(manager->enabled);
  EXPECT_EQ(call("get_kv", R"({"key":"quire-mark-general-settings"})"), R"(ok "{\"launchAtStartup\":true}")");
  // The pattern covers both `quire-mark-wipe-pending` and `quire-mark-wipe-webview-pending`, so a
  // refused wipe leaves no marker that would suggest one had begun.
  EXPECT_EQ(rows("SELECT count(*) FROM app_kv WHERE key LIKE 'quire-mark-wipe%'"), 0);
}

// The tables are empty once the cleanup fails, so the desktop integration keeps the defaults the wiped
// settings stand for, and the queue still starts a new epoch.
TEST_F(KvCommandsFixture, IncompleteWipeKeepsTheDesktopAtTheDefaults) {
  // Both preferences are moved away from their defaults, so that each has to change back for the
  // checks after the wipe to hold.
  ASSERT_EQ(call("set_kv",
                 R"({"key":"quire-mark-general-settings","value":"{\"launchAtStartup\":true,\"fileAssociations\":false}"})"),
            "ok null");
  ASSERT_EQ(policy(), ExternalFilePolicy::Refusing);
  // A non-empty directory in place of the key file makes its removal fail. The error number 39 in
  // the expected reply is the Linux value of "Directory not empty".
  std::filesystem::create_directories(data_dir.join("secret.key") / "inside");
  const std::string e0 = epoch();

  EXPECT_EQ(call("wipe_all_data"),
            "error data/wipe-incomplete Local records cleared; cleanup remains pending: removing secret key: "
            "Directory not empty (os error 39)");
  EXPECT_FALSE(manager->enabled);
  EXPECT_EQ(policy(), ExternalFilePolicy::Accepting);
  EXPECT_NE(epoch(), e0);
  // The pending marker outlasts the failed cleanup while the settings row is already gone. The
  // repeated wipe below clears the marker.
  EXPECT_EQ(call("get_kv", R"({"key":"quire-mark-wipe-pending"})"), R"(ok "1")");
  EXPECT_EQ(call("get_kv", R"({"key":"quire-mark-general-settings"})"), "ok null");

  // A repeated wipe finishes once the obstacle is gone.
  std::filesystem::remove_all(data_dir.join("secret.key"));
  EXPECT_EQ(call("wipe_all_data"), "ok null");
  EXPECT_EQ(call("get_kv", R"({"key":"quire-mark-wipe-pending"})"), "ok null");
}

TEST(ImpliedGeneralSettingsWrites, FollowsThePrefix) {
  using settings::KvWrite;
  // Each name carries a different value, so the result reveals which name was looked up. It has to
  // be the part of the settings key that the prefix leaves over.
  const settings::KvEntryMap entries = {{"general-settings", "{}"}, {"", "whole"}, {"quire-mark-general-settings", "e"}};
  struct Case {
    const char* prefix;
    std::vector<KvWrite> expected;
  };
  const std::string key = "quire-mark-general-settings";
  // With `quire-mark-g` the rest is `eneral-settings`, which is not among the entries, so a
  // deletion (`nullopt`) is implied. A prefix that is longer than the key or departs from it
  // implies no write at all.
  const Case cases[] = {
      {"", {KvWrite{key, "e"}}},
      {"quire-mark-", {KvWrite{key, "{}"}}},
      {"quire-mark-general-settings", {KvWrite{key, "whole"}}},
      {"quire-mark-g", {KvWrite{key, std::nullopt}}},
      {"quire-mark-general-settings-", {}},
      {"quire-mark-x", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop::implied_general_settings_writes(c.prefix, entries), c.expected) << c.prefix;
}

}  // namespace
}  // namespace qm::commands
