// The plugin update commands through `quiremark --headless` over a real data folder, across real restarts
// of the program (each start runs the update recovery): begin with its backup and its repeat, a prepared
// update rolled back at the next start (files and data), accept with its preference events and a finish
// at the next start, a rollback that cannot run reported by plugins_recovery_status, orphan backups, the
// answers for unknown updates, and argument rejections. Candidates are committed by the plugin host's
// own command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "core/uuid.h"
#include "support/headless_peer.h"
#include "support/plugin_update_test_support.h"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeer;
using shell::testing::ok_reply;
using testing_support::kOtherToken;
using testing_support::kToken;
using testing_support::kUpdate;
using testing_support::read_text;
using testing_support::write_file;

// Members are destroyed in reverse order, so the program stops before its temporary folder is
// removed. The optional lets restart() end one process and start another over the same folder.
struct PluginUpdateHeadless : ::testing::Test {
  testing_support::TempDir root;
  std::optional<HeadlessPeer> host;
  // Milliseconds, a moment in the year 2096, raised by one before each published event. The first
  // event is stamped 4000000000001, and no two share a time.
  std::int64_t wall = 4'000'000'000'000;

  PluginUpdateHeadless() {
    write_file(plugins() / "rss" / "manifest.json", R"({"id":"rss","version":"1"})");
    write_file(plugins() / "rss" / "lib" / "main.js", "v1");
    testing_support::stage_candidate(plugins(), kToken, "rss", "v2");
    // The plugin files and the staged candidate are on disk before the program starts. The rows
    // come after, because set_kv needs a running program and exec() opens a database file that
    // must already exist.
    host.emplace(root.path());
    set_kv("quire-mark-plugin.rss.settings", R"({"feeds":1})");
    // Values are JSON text, so the string en is stored with its quotes. The same form comes back
    // in the baseline and in expectedKv.
    set_kv("quire-mark-plugin.rss.lang", "\"en\"");
    // This key lies outside the plugin's own prefix. It is reported as baseline.schema and not
    // among the baseline's kv entries.
    set_kv("quire-mark-plugin-host.schema.rss", "1");
    exec("INSERT INTO plugin_documents (plugin_id, collection, id, json, updated_at) "
         "VALUES ('rss', 'feeds', 'f1', '{}', 't')");
  }

  fs::path data_dir() const { return shell::testing::peer_data_dir(root.path()); }
  fs::path plugins() const { return data_dir() / "plugins"; }
  fs::path backup() const { return plugins() / ".updates" / kUpdate; }
  // Stops the program and starts it again; the first answer comes only after start-up, the update
  // recovery included, so the files are looked at after it.
  void restart() {
    host.reset();
    host.emplace(root.path());
    // A fatal assertion leaves only this function, so the test goes on after a failure here. The
    // key does not exist, which is still answered with ok.
    ASSERT_TRUE(call("get_kv", {{"key", "quire-mark-none"}}).contains("ok"));
  }
  Json call(std::string_view cmd, Json args = Json::object()) { return host->call(cmd, std::move(args)); }
  // A second connection beside the running program. Without SQLITE_OPEN_CREATE a wrong path fails
  // to open instead of producing an empty database.
  sql::Connection open_database() const {
    auto conn = sql::Connection::open((data_dir() / "quire-mark.db").string(), SQLITE_OPEN_READWRITE);
    // Waits up to five seconds for a lock the program holds, where SQLite would otherwise report
    // busy at once.
    conn.exec("PRAGMA busy_timeout = 5000");
    return conn;
  }
  void exec(const std::string& sql) const { open_database().exec(sql); }
  // Reads the first column as text, which is why callers turn a count into a string with || ''.
  std::string text(const std::string& sql) const {
    auto conn = open_database();
    sql::Statement st = conn.prepare(sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.text(0); });
  }
  void set_kv(const std::string& key, const std::string& value) {
    ASSERT_EQ(call("set_kv", {{"key", key}, {"value", value}}), ok_reply(nullptr));
  }
  // Called without arguments it sends the identical request each time, which the check of a
  // repeated begin depends on.
  Json begin(std::optional<std::string> token = std::string(kToken), std::string update = std::string(kUpdate)) {
    Json args = {{"pluginId", "rss"}, {"updateId", update}};
    if (token) args["candidateToken"] = *token;
    return call("plugins_update_begin", std::move(args));
  }
  Json kv_of_rss() {
    // The prefix "quire-mark-plugin.rss." has 22 characters, so substr from 23 leaves the bare
    // key: quire-mark-plugin.rss.lang becomes lang. The schema key has "-host" where the pattern
    // has a dot and does not match. Values stay JSON text, as in the baseline.
    const Json snapshot = Json::parse(text(
        "SELECT json_group_object(substr(key, 23), value_json) FROM app_kv WHERE key LIKE 'quire-mark-plugin.rss.%'"));
    return snapshot;
  }
  // Builds a preference event as this device would stamp it, with a fresh id and a later time on
  // each call. The key appears both as aggregateId and in the payload, and a null value stands for
  // a removed preference.
  Json publish(const std::string& key, Json value) {
    return {{"id", new_uuid_v4()},
            {"type", "preference.changed"},
            {"hlc", {{"wallMs", ++wall}, {"counter", 0}, {"deviceId", text("SELECT device_id FROM local_device")}}},
            {"aggregateType", "preference"},
            {"aggregateId", key},
            {"origin", "user"},
            {"payload", {{"key", key}, {"value", std::move(value)}}}};
  }
};

TEST_F(PluginUpdateHeadless, BeginCommitThenRestartRollsBackFilesAndData) {
  // The plugin host's commit requires the prepared entry of this update, plugin and token.
  const Json commit_args = {{"token", kToken}, {"updateId", kUpdate}};
  // Nothing is prepared yet, so the commit is refused. The very same arguments succeed further
  // down, once begin has run.
  EXPECT_TRUE(call("plugins_commit_candidate", commit_args)["error"].is_string());
  const Json begun = begin();
  ASSERT_TRUE(begun.contains("ok")) << begun.dump();
  EXPECT_EQ(begun["ok"]["phase"], "prepared");
  EXPECT_EQ(begun["ok"]["hadPrevious"], true);
  EXPECT_EQ(begun["ok"]["candidateToken"], kToken);
  EXPECT_EQ(begun["ok"]["accepted"], nullptr);
  // The extra parentheses are needed because the preprocessor would split the braced list at its
  // commas.
  EXPECT_EQ(begun["ok"]["baseline"]["kv"], (Json{{"lang", "\"en\""}, {"settings", R"({"feeds":1})"}}));
  EXPECT_EQ(begun["ok"]["baseline"]["schema"], "1");
  EXPECT_EQ(begun["ok"]["baseline"]["documents"].size(), 1u);
  EXPECT_EQ(read_text(backup() / "previous" / "lib" / "main.js"), "v1");
  // A repeat with the same update id and token returns the stored record unchanged. The same
  // update id with another token is refused, so an id stays bound to its candidate.
  EXPECT_EQ(begin(), begun);
  EXPECT_EQ(begin(std::string(kOtherToken)),
            error_reply("plugin/invalid-argument", "plugin update identity belongs to another candidate"));
  EXPECT_EQ(call("plugins_update_get", {{"updateId", kUpdate}}), begun);
  // A prepared update already counts as needing recovery, before anything has gone wrong. It
  // leaves this list by being accepted or rolled back.
  EXPECT_EQ(call("plugins_recovery_status"), ok_reply({{{"pluginId", "rss"}, {"code", "plugin/recovery-required"}}}));

  // The new version is committed by the plugin host, changes its data, and the program stops.
  const Json committed = call("plugins_commit_candidate", commit_args);
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  EXPECT_EQ(read_text(plugins() / "rss" / "lib" / "main.js"), "v2");
  // One value is changed, one key is added, and the schema key and the documents are deleted. The
  // rollback therefore has to overwrite, remove and insert rows to get back to the baseline.
  set_kv("quire-mark-plugin.rss.settings", R"({"feeds":2})");
  set_kv("quire-mark-plugin.rss.added", "true");
  exec("DELETE FROM plugin_documents; DELETE FROM app_kv WHERE key = 'quire-mark-plugin-host.schema.rss'");
  // No accept was sent, so the next start finds the entry still prepared and undoes the committed
  // version.
  restart();
  EXPECT_EQ(read_text(plugins() / "rss" / "lib" / "main.js"), "v1");
  // Comparing the whole set also proves that the key named added is gone.
  EXPECT_EQ(kv_of_rss(), (Json{{"lang", "\"en\""}, {"settings", R"({"feeds":1})"}}));
  EXPECT_EQ(text("SELECT value_json FROM app_kv WHERE key = 'quire-mark-plugin-host.schema.rss'"), "1");
  EXPECT_EQ(text("SELECT count(*) || '' FROM plugin_documents WHERE plugin_id = 'rss'"), "1");
  EXPECT_EQ(call("plugins_update_get", {{"updateId", kUpdate}}), ok_reply(nullptr));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(call("plugins_recovery_status"), ok_reply(Json::array()));
}

TEST_F(PluginUpdateHeadless, AcceptThenRestartFinishes) {
  ASSERT_TRUE(begin().contains("ok"));
  ASSERT_TRUE(call("plugins_commit_candidate", {{"token", kToken}, {"updateId", kUpdate}}).contains("ok"));
  // This key is new since begin, yet no event is published for it below and accept still succeeds.
  // Only theme and lang have to be published here.
  set_kv("quire-mark-plugin.rss.schedule-runs", "[1]");
  ASSERT_EQ(call("delete_kv", {{"key", "quire-mark-plugin.rss.lang"}}), ok_reply(nullptr));
  set_kv("quire-mark-plugin.rss.theme", "\"dark\"");
  // The state accept is told to expect: settings untouched, two new keys, and no lang because it
  // was deleted.
  Json expected = {{"settings", R"({"feeds":1})"}, {"schedule-runs", "[1]"}, {"theme", "\"dark\""}};
  const std::string theme = "quire-mark-plugin.rss.theme";
  const std::string lang = "quire-mark-plugin.rss.lang";
  auto accept = [&](Json events) {
    return call("plugins_update_accept",
                {{"updateId", kUpdate}, {"expectedKv", expected}, {"expectedSchema", "1"}, {"events", std::move(events)}});
  };
  // A removed key is published with null, and each key once.
  EXPECT_EQ(accept({publish(lang, "en"), publish(theme, "dark")}),
            error_reply("plugin/invalid-argument", "invalid plugin preference publication"));
  EXPECT_EQ(accept({publish(lang, nullptr), publish(lang, nullptr)}),
            error_reply("plugin/invalid-argument", "invalid plugin preference publication"));
  // Both theme and lang differ from the baseline, so an empty list leaves out required events.
  // That has its own message, apart from a wrong or repeated event.
  EXPECT_EQ(accept(Json::array()), error_reply("plugin/invalid-argument", "incomplete plugin preference publication"));
  const Json accepted = accept({publish(theme, "dark"), publish(lang, nullptr)});
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  EXPECT_EQ(accepted["ok"]["phase"], "accepted");
  EXPECT_EQ(accepted["ok"]["accepted"]["kv"], expected);
  EXPECT_EQ(call("plugins_recovery_status"), ok_reply(Json::array()));
  // Exactly two, so the three refused attempts above recorded nothing.
  EXPECT_EQ(text("SELECT count(*) || '' FROM domain_events WHERE type = 'preference.changed'"), "2");

  // An accepted update is finished and not undone at the start: the record and the backup go, and
  // the new files stay.
  restart();
  EXPECT_EQ(call("plugins_update_get", {{"updateId", kUpdate}}), ok_reply(nullptr));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(read_text(plugins() / "rss" / "lib" / "main.js"), "v2");
}

TEST_F(PluginUpdateHeadless, AFailedRollbackIsReportedAfterTheRestart) {
  ASSERT_TRUE(begin().contains("ok"));
  // Without the manifest the retained copy cannot be used, so the rollback at the next start has
  // to fail.
  fs::remove(backup() / "previous" / "manifest.json");
  // An orphan beside it, and entries that are not orphans.
  const std::string orphan = "5f8fad5b-d9cb-469f-a165-70867728950e";
  // A folder named by a UUID with no update record is an orphan and is removed. The next two
  // entries miss one condition each: keep-me is not a UUID, and the last is a file and not a
  // folder.
  write_file(plugins() / ".updates" / orphan / "previous" / "x", "x");
  write_file(plugins() / ".updates" / "keep-me" / "x", "x");
  write_file(plugins() / ".updates" / "6f8fad5b-d9cb-469f-a165-70867728950e", "a file");
  restart();
  EXPECT_EQ(call("plugins_recovery_status"), ok_reply({{{"pluginId", "rss"}, {"code", "plugin/recovery-required"}}}));
  // The failed rollback keeps both the record and the backup. An explicit rollback can still be
  // asked for, and it names the cause.
  EXPECT_EQ(call("plugins_update_get", {{"updateId", kUpdate}})["ok"]["phase"], "prepared");
  EXPECT_FALSE(fs::exists(plugins() / ".updates" / orphan));
  EXPECT_TRUE(fs::exists(plugins() / ".updates" / "keep-me" / "x"));
  EXPECT_TRUE(fs::is_regular_file(plugins() / ".updates" / "6f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_EQ(call("plugins_update_rollback", {{"updateId", kUpdate}}),
            error_reply("plugin/recovery-required", "retained plugin baseline is missing"));
}

TEST_F(PluginUpdateHeadless, UnknownUpdatesAndRejectedArguments) {
  const std::string unknown = "9f8fad5b-d9cb-469f-a165-70867728950e";
  // For an id without a record, get and finish answer null, while rollback is an error because
  // there is no baseline to return to.
  EXPECT_EQ(call("plugins_update_get", {{"updateId", unknown}}), ok_reply(nullptr));
  EXPECT_EQ(call("plugins_update_finish", {{"updateId", unknown}}), ok_reply(nullptr));
  EXPECT_EQ(call("plugins_update_rollback", {{"updateId", unknown}}),
            error_reply("plugin/recovery-required", "plugin recovery record is missing"));
  EXPECT_EQ(call("plugins_recovery_status"), ok_reply(Json::array()));
  // A data-only update: candidateToken null.
  const Json data_only = call("plugins_update_begin", {{"pluginId", "rss"}, {"candidateToken", nullptr}, {"updateId", unknown}});
  ASSERT_TRUE(data_only.contains("ok")) << data_only.dump();
  // No files take part in a data-only update, so hadPrevious is null instead of true or false and
  // no backup folder is made.
  EXPECT_EQ(data_only["ok"]["hadPrevious"], nullptr);
  EXPECT_FALSE(fs::exists(plugins() / ".updates" / unknown));
  // The same call on the same id was an error above. It succeeds now because begin has created the
  // record.
  EXPECT_EQ(call("plugins_update_rollback", {{"updateId", unknown}}), ok_reply(nullptr));

  // A missing updateId is answered with a plain string as the error, so these replies are checked
  // by type and not against error_reply.
  for (const char* cmd : {"plugins_update_get", "plugins_update_finish", "plugins_update_rollback"}) {
    const Json reply = call(cmd);
    ASSERT_TRUE(reply.contains("error")) << cmd;
    EXPECT_TRUE(reply["error"].is_string()) << reply.dump();
  }
  const Json no_kv = call("plugins_update_accept", {{"updateId", unknown}, {"expectedKv", Json::array()}, {"events", Json::array()}});
  EXPECT_TRUE(no_kv["error"].is_string()) << no_kv.dump();
}

}  // namespace
}  // namespace qm::commands
