// The plugin-manager commands through `quiremark --headless` on a real data folder: staging from zip
// archives written with libzip (raw names and a symbolic-link entry included), from file payloads and from
// a folder; commit, rollback and discard; the uninstall against update journal rows put in by SQL. The
// plain-text rejections and the uninstall's {code, message} are compared whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/headless_peer.h"
#include "support/plugin_trees.h"
#include "support/zip_bomb_writer.h"
#include "support/zip_writer.h"

namespace qm::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::ok_reply;
using shell::testing::rejected_reply;
using testing_support::Tree;
using testing_support::tree_of;
using testing_support::ZipMember;

// Its text is handed on as staged, white space and all.
const std::string kManifest = testing_support::installable_plugin_manifest("reader", R"( "name":"Reader")");
// An update id is both the key of a journal row and the name of that update's folder under
// .updates.
constexpr const char* kUpdate1 = "0b8f1a52-6a34-4d7e-9c1b-2f3e4d5a6b71";
constexpr const char* kUpdate2 = "0b8f1a52-6a34-4d7e-9c1b-2f3e4d5a6b72";
constexpr const char* kUpdate3 = "0b8f1a52-6a34-4d7e-9c1b-2f3e4d5a6b73";

// Pairs calls over the wire with direct looks at the plugins folder and the database, so a test
// can check what a command left behind as well as what it replied.
struct PluginManagerHeadless : shell::testing::HeadlessPeerTest {
  fs::path plugins() const { return data_dir() / "plugins"; }

  std::string zip(const std::string& name, const std::vector<ZipMember>& members) const {
    const fs::path path = root.path() / name;
    testing_support::write_zip(path, members);
    return path.string();
  }
  // COUNT(*) yields one row even for an empty table, so a single step is enough before reading the
  // column.
  std::int64_t journal_rows() const {
    auto conn = open_database();
    sql::Statement count(conn, "SELECT COUNT(*) FROM plugin_update_journal");
    count.step();
    return count.column_int64(0);
  }
  // Stages and answers the token, checking the reply's id and manifest.
  std::string staged(const Json& reply, const std::string& manifest = kManifest) const {
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    // The expectation above does not stop the test, and indexing a const Json by a key it lacks is
    // undefined, so a refused reply has to leave here with an empty token.
    if (!reply.contains("ok")) return "";
    EXPECT_EQ(reply["ok"]["id"], "reader");
    EXPECT_EQ(reply["ok"]["manifest"], manifest);
    return reply["ok"]["token"].get<std::string>();
  }
  // The token is the name of the candidate's folder, so the staged files can be read straight from
  // disk.
  Tree candidate(const std::string& token) const { return tree_of(plugins() / ".candidates" / token); }
  // The manifests differ just in their version number, which lets a later commit or rollback reply
  // show which candidate is installed.
  std::string stage_version(int version) {
    const std::string manifest =
        testing_support::installable_plugin_manifest("reader", R"("version":)" + std::to_string(version));
    return staged(host.call("plugins_stage_files",
                            {{"id", "reader"}, {"files", Json::array({{{"path", "manifest.json"}, {"content", manifest}}})}}),
                  manifest);
  }
  // Writes the row a commit looks for: it ties the update id to one candidate token, in phase
  // 'prepared', with no previous version and an empty baseline.
  void prepare_update(const std::string& update_id, const std::string& token) const {
    exec("INSERT INTO plugin_update_journal (update_id,plugin_id,candidate_token,had_previous,baseline_json,phase) "
         "VALUES ('" + update_id + "','reader','" + token +
         R"(',0,'{"pluginId":"reader","kv":{},"documents":[],"schema":null}','prepared'))");
  }
};

TEST_F(PluginManagerHeadless, StagesZipArchives) {
  // With the manifest at the top of the archive, paths are kept as they are and the __MACOSX entry
  // is dropped.
  const std::string root_layout = staged(host.call(
      "plugins_stage_zip",
      {{"zipPath", zip("root.zip", {{"manifest.json", kManifest}, {"main.js", "main"}, {"__MACOSX/._main.js", "fork"}})}}));
  EXPECT_EQ(candidate(root_layout), (Tree{{"manifest.json", kManifest}, {"main.js", "main"}}));

  // With the manifest one folder down, that folder becomes the plugin root: reader/main.js is
  // staged as main.js. The readme.txt beside the folder and the .DS_Store inside it are left out.
  const std::string folder_layout = staged(host.call(
      "plugins_stage_zip", {{"zipPath", zip("folder.zip", {{"reader/manifest.json", kManifest},
                                                           {"reader/main.js", "main"},
                                                           {"reader/.DS_Store", "ds"},
                                                           {"readme.txt", "r"}})}}));
  EXPECT_EQ(candidate(folder_layout), (Tree{{"manifest.json", kManifest}, {"main.js", "main"}}));

  // Both folders hold the same manifest, so it is the second folder itself that is refused, not a
  // clash of ids.
  EXPECT_EQ(host.call("plugins_stage_zip",
                      {{"zipPath", zip("two.zip", {{"reader/manifest.json", kManifest}, {"writer/manifest.json", kManifest}})}}),
            rejected_reply("the zip contains more than one plugin folder"));
  // The manifest is looked for at the top or one folder down; a/b/ is two down, so it counts as
  // not found.
  EXPECT_EQ(host.call("plugins_stage_zip", {{"zipPath", zip("deep.zip", {{"a/b/manifest.json", kManifest}})}}),
            rejected_reply("manifest.json not found in the zip"));

  // Entries with unusable names are skipped and the rest is still staged. Backslashes count as
  // separators here, so "..\x" and "a\.hidden" are judged like "../x" and "a/.hidden". The link
  // entry becomes a file holding its stored bytes, the text "main.js".
  const std::string skipped = staged(host.call(
      "plugins_stage_zip", {{"zipPath", zip("names.zip", {{"manifest.json", kManifest},
                                                          {"../x", "up"},
                                                          {"C:x", "drive"},
                                                          {"reader//x.js", "empty part"},
                                                          {"..\\x", "up"},
                                                          {"a\\.hidden", "hidden"},
                                                          {"link.js", "main.js", false, S_IFLNK | 0777}})}}));
  EXPECT_EQ(candidate(skipped), (Tree{{"manifest.json", kManifest}, {"link.js", "main.js"}}));
  // These are places above the candidate's folder where "../x" could have landed. One level up
  // from the candidate is .candidates itself, which the count at the end of the test covers.
  EXPECT_FALSE(fs::exists(root.path() / "x"));
  EXPECT_FALSE(fs::exists(data_dir() / "plugins" / "x"));

  // The two names differ until the backslash is read as a slash; then both are a/x.js, and the
  // message shows that form. A clash refuses the whole archive, unlike a skipped name.
  EXPECT_EQ(host.call("plugins_stage_zip", {{"zipPath", zip("dup.zip", {{"manifest.json", kManifest}, {"a/x.js", "1"}, {"a\\x.js", "2"}})}}),
            rejected_reply("duplicate entry in zip: a/x.js"));
  EXPECT_EQ(host.call("plugins_stage_zip", Json::object()),
            rejected_reply("invalid args `zipPath` for command `plugins_stage_zip`: command plugins_stage_zip missing required key zipPath"));
  // Only the three candidates staged above are left; no refused staging left a directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(plugins() / ".candidates"), fs::directory_iterator()), 3);
}

TEST_F(PluginManagerHeadless, StagesFilePayloadsAndFolders) {
  // A file may be an object or an array of path, content and encoding. The encoding is matched
  // exactly: "aGk=" becomes "hi" under "base64" but stays as text under "BASE64". The unknown key
  // "extra" is ignored.
  const std::string token = staged(host.call(
      "plugins_stage_files",
      {{"id", "reader"},
       {"files", Json::array({{{"path", "manifest.json"}, {"content", kManifest}},
                              Json::array({"lib/a.js", "aGk=", "base64"}),
                              {{"path", "lib/b.txt"}, {"content", "aGk="}, {"encoding", "BASE64"}, {"extra", 1}}})}}));
  EXPECT_EQ(candidate(token), (Tree{{"manifest.json", kManifest}, {"lib/a.js", "hi"}, {"lib/b.txt", "aGk="}}));

  // Here one bad path refuses the whole payload, although the manifest beside it is valid; the zip
  // staging skips such entries instead. The last path has nothing wrong but its length of 257.
  for (const std::string& path : {std::string("a/../b.js"), std::string("sub/.x"), std::string("a\\b.js"), std::string(257, 'p')}) {
    EXPECT_EQ(host.call("plugins_stage_files",
                        {{"id", "reader"},
                         {"files", Json::array({{{"path", "manifest.json"}, {"content", kManifest}},
                                                {{"path", path}, {"content", "x"}}})}}),
              rejected_reply("invalid file path in plugin payload: " + path))
        << path;
  }
  // "aGk" is "aGk=" without its padding, and the decoder insists on the padding.
  const Json bad_base64 = host.call("plugins_stage_files",
                                    {{"id", "reader"},
                                     {"files", Json::array({{{"path", "manifest.json"}, {"content", kManifest}},
                                                            {{"path", "x.bin"}, {"content", "aGk"}, {"encoding", "base64"}}})}});
  // Asserted first because get<std::string>() throws when the error is an object, which would hide
  // the reply.
  ASSERT_TRUE(bad_base64["error"].is_string()) << bad_base64.dump();
  EXPECT_TRUE(bad_base64["error"].get<std::string>().starts_with("invalid base64 payload for x.bin: ")) << bad_base64.dump();
  // The array form needs all three elements; the encoding can be left out just in the object form,
  // as the manifest entry above does.
  EXPECT_EQ(host.call("plugins_stage_files", {{"id", "reader"}, {"files", Json::array({Json::array({"manifest.json", kManifest})})}}),
            rejected_reply("invalid args `files` for command `plugins_stage_files`: invalid length 2, expected struct PluginFile with 3 elements"));

  const fs::path src = root.path() / "src";
  testing_support::write_text_file(src / "manifest.json", kManifest);
  // Gives the source folder a hidden directory, which the staged tree below must not contain.
  testing_support::write_text_file(src / ".git" / "HEAD", "ref");
  const std::string from_folder = staged(host.call("plugins_stage_dir", {{"srcDir", src.string()}}));
  EXPECT_EQ(candidate(from_folder), (Tree{{"manifest.json", kManifest}}));
  EXPECT_EQ(host.call("plugins_stage_dir", {{"srcDir", (src / "manifest.json").string()}}),
            rejected_reply("the selected path is not a folder"));

  // Discarding removes the candidate, so a second discard with the same token is refused rather
  // than passed over.
  EXPECT_EQ(host.call("plugins_discard_candidate", {{"token", from_folder}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("plugins_discard_candidate", {{"token", from_folder}}),
            rejected_reply("plugin candidate is missing manifest.json"));
}

// One long sequence in which each step relies on the journal rows and installed files left by the
// one before. It goes from refused commits to an install, an uninstall held back by a prepared
// update, a second install with an update, and a rollback.
TEST_F(PluginManagerHeadless, CommitsRollsBackAndUninstallsAgainstTheUpdateJournal) {
  // Both are staged before the first commit. t2 is not installed in this round, so that the
  // uninstall can later be seen to remove it.
  const std::string t1 = stage_version(1), t2 = stage_version(2);
  const Json v1 = {{"id", "reader"}, {"manifest", testing_support::installable_plugin_manifest("reader", R"("version":1)")}, {"builtin", false}};
  const Json v2 = {{"id", "reader"}, {"manifest", testing_support::installable_plugin_manifest("reader", R"("version":2)")}, {"builtin", false}};

  // The journal is still empty, so there is no baseline to commit against.
  EXPECT_EQ(host.call("plugins_commit_candidate", {{"token", t1}, {"updateId", kUpdate1}}),
            rejected_reply("plugin update baseline is missing"));
  // The row exists under the right update id but names t2, while the commit offers t1.
  prepare_update(kUpdate1, t2);
  EXPECT_EQ(host.call("plugins_commit_candidate", {{"token", t1}, {"updateId", kUpdate1}}),
            rejected_reply("plugin candidate does not match its durable update baseline"));
  EXPECT_FALSE(fs::exists(plugins() / "reader"));
  // Clears the mismatched row so that the same update id can be prepared again, this time for t1.
  exec(std::string("DELETE FROM plugin_update_journal"));

  prepare_update(kUpdate1, t1);
  EXPECT_EQ(host.call("plugins_commit_candidate", {{"token", t1}, {"updateId", kUpdate1}}), ok_reply(v1));
  // The list holds the shipped plugins too (written at this first use), each marked built in.
  const Json listed = host.call("plugins_list");
  // Splits the list by its builtin flag. Both halves are compared as sequences, so the order of
  // the shipped ids matters too.
  Json installed = Json::array();
  std::vector<std::string> shipped;
  for (const auto& entry : listed.at("ok")) {
    if (entry.at("builtin").get<bool>()) {
      shipped.push_back(entry.at("id").get<std::string>());
    } else {
      installed.push_back(entry);
    }
  }
  EXPECT_EQ(installed, Json::array({v1}));
  EXPECT_EQ(shipped, (std::vector<std::string>{"dictionary", "editorial-themes", "jumper", "rss-reader",
                                               "sentence-reader", "tts"}));
  EXPECT_EQ(host.call("plugins_uninstall", {{"id", "dictionary"}}),
            error_reply("internal", "\"dictionary\" is a built-in plugin and cannot be uninstalled"));

  // A prepared update keeps the files; an accepted one is finished (row and backup gone) before removal.
  EXPECT_EQ(host.call("plugins_uninstall", {{"id", "reader"}}),
            error_reply("plugin/recovery-required", "Resolve the durable plugin update before removing its files"));
  // The refused uninstall must leave the installed files as they were.
  EXPECT_EQ(tree_of(plugins() / "reader"), (Tree{{"manifest.json", v1["manifest"]}}));
  // Plants a backup folder for this update, since without one its removal could not be observed.
  testing_support::write_text_file(plugins() / ".updates" / kUpdate1 / "previous" / "manifest.json", "{}");
  // Moves the row on to 'accepted' and fills accepted_json from the baseline, which is what lets
  // the next uninstall go through.
  exec(std::string("UPDATE plugin_update_journal SET phase='accepted', accepted_json=baseline_json"));
  EXPECT_EQ(host.call("plugins_uninstall", {{"id", "reader"}}), ok_reply(nullptr));
  EXPECT_FALSE(fs::exists(plugins() / "reader"));
  EXPECT_FALSE(fs::exists(plugins() / ".updates" / kUpdate1));
  EXPECT_EQ(journal_rows(), 0);
  // The uninstall took the plugin's candidates with it.
  EXPECT_EQ(host.call("plugins_commit_candidate", {{"token", t2}, {"updateId", kUpdate2}}),
            rejected_reply("plugin candidate is missing manifest.json"));

  // Installs version 1 and then version 2 over it, so that there is an earlier version to roll
  // back to.
  const std::string t4 = stage_version(1), t5 = stage_version(2);
  prepare_update(kUpdate2, t4);
  EXPECT_EQ(host.call("plugins_commit_candidate", {{"token", t4}, {"updateId", kUpdate2}}), ok_reply(v1));
  // A commit leaves its journal row in place, as the refused uninstall above showed, so the row is
  // cleared by hand before the next update is prepared.
  exec(std::string("DELETE FROM plugin_update_journal"));
  prepare_update(kUpdate3, t5);
  EXPECT_EQ(host.call("plugins_commit_candidate", {{"token", t5}, {"updateId", kUpdate3}}), ok_reply(v2));
  // The reply describes the version now installed, which is 1 again. The rollback uses up the
  // retained copy, so repeating it is refused instead of switching back to version 2.
  EXPECT_EQ(host.call("plugins_rollback", {{"id", "reader"}}), ok_reply(v1));
  EXPECT_EQ(host.call("plugins_rollback", {{"id", "reader"}}), rejected_reply("no previous version retained for \"reader\""));

  // Ids are case-sensitive in form: "Reader" is not a valid id at all. A valid id that was never
  // installed succeeds, so an uninstall may be repeated.
  EXPECT_EQ(host.call("plugins_uninstall", {{"id", "Reader"}}), error_reply("internal", "invalid plugin id"));
  EXPECT_EQ(host.call("plugins_uninstall", {{"id", "never-installed"}}), ok_reply(nullptr));
}

// The replies of the calls sent with send_call, by id, in the order they came.
std::vector<std::pair<int, Json>> replies_of(shell::testing::HeadlessPeer& host, std::size_t count) {
  std::vector<std::pair<int, Json>> replies;
  while (replies.size() < count) {
    Json reply = host.next_reply();
    // A null reply ends the wait, so the result can be shorter than count; callers assert the size
    // before they index it.
    if (reply.is_null()) break;
    const int id = reply.at("id").get<int>();
    // Without the id, the rest of the reply can be compared whole with ok_reply or rejected_reply.
    reply.erase("id");
    replies.emplace_back(id, std::move(reply));
  }
  return replies;
}

TEST_F(PluginManagerHeadless, StagingRunsBesideOtherCommandsAndAnArchiveBombIsRefusedUnwritten) {
  const fs::path bomb = root.path() / "bomb.zip";
  testing_support::write_zip_bomb(bomb, {{"manifest.json", kManifest}}, "bomb.bin", 2048);
  // Both requests are sent before either reply is read, so the two are in flight together.
  const int staging = host.send_call("plugins_stage_zip", {{"zipPath", bomb.string()}});
  const int read = host.send_call("get_kv", {{"key", "k"}});
  auto replies = replies_of(host, 2);
  ASSERT_EQ(replies.size(), 2u);
  // Either reply may come first here, so they are looked up by id rather than by position.
  std::map<int, Json> by_id(replies.begin(), replies.end());
  EXPECT_EQ(by_id[staging], rejected_reply("plugin file exceeds 64 MiB: bomb.bin"));
  EXPECT_EQ(by_id[read], ok_reply(nullptr));
  // Refused before anything was written: not even the plugins folder was needed.
  EXPECT_EQ(tree_of(plugins()), Tree{});

  // An archive within the bounds that takes a while to write: the read sent after it is answered
  // first, since the staging no longer holds the main thread.
  std::vector<ZipMember> members{{"manifest.json", kManifest}};
  // Counts from 1 to 19999, which with the manifest makes the 20000 files expected at the end.
  for (int i = 1; i < 20000; ++i) members.push_back({"lib/f" + std::to_string(i) + ".js", "x"});
  const std::string big = zip("big.zip", members);
  const int big_staging = host.send_call("plugins_stage_zip", {{"zipPath", big}});
  const int beside = host.send_call("get_kv", {{"key", "k"}});
  replies = replies_of(host, 2);
  ASSERT_EQ(replies.size(), 2u);
  // Here the order itself is under test, so the replies are checked by position: the later request
  // has to be answered first.
  EXPECT_EQ(replies[0].first, beside);
  EXPECT_EQ(replies[0].second, ok_reply(nullptr));
  EXPECT_EQ(replies[1].first, big_staging);
  EXPECT_EQ(candidate(staged(replies[1].second)).size(), 20000u);
}

// A run killed in the middle of an import and of a staging leaves their staging names behind; the next
// start's background recovery removes them and keeps the finalized candidate.
TEST_F(PluginManagerHeadless, ARestartAfterAKillRemovesStagingLeftovers) {
  // Finished before the kill, so this candidate stands under its token and not under a .staging-
  // name.
  const std::string kept = staged(host.call("plugins_stage_files",
                                            {{"id", "reader"}, {"files", Json::array({{{"path", "manifest.json"}, {"content", kManifest}}})}}));
  // What an import copying a book and its cover, and a staging of a folder, have written when the kill comes.
  testing_support::write_text_file(data_dir() / "blobs" / "bookfile%3A0f8fad5b-d9cb-469f-a165-70867728950e.tmp", "half a book");
  testing_support::write_text_file(data_dir() / "blobs" / "cover%3A0f8fad5b-d9cb-469f-a165-70867728950e.tmp", "half a cover");
  testing_support::write_text_file(plugins() / ".candidates" / ".staging-1f8fad5b-d9cb-469f-a165-70867728950e" / "main.js", "half");
  // SIGKILL cannot be caught, so the process gets no chance to tidy up its files on the way out.
  ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
  EXPECT_EQ(host.wait(), 128 + SIGKILL);

  // The second peer is given the same root, so it starts on the data folder the killed one left.
  shell::testing::HeadlessPeer restarted(root.path());
  EXPECT_EQ(restarted.call("get_kv", {{"key", "k"}}), ok_reply(nullptr));
  // The recovery runs in the background: wait for it (the peer's own safety limit bounds the wait).
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const fs::path& dir : {data_dir() / "blobs", plugins() / ".candidates"}) {
      std::error_code ec;
      // The error_code overloads keep the scan from throwing if a folder is missing or changes
      // while the recovery is deleting from it.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".tmp") || name.starts_with(".staging-")) names.push_back(name);
      }
    }
    return names;
  };
  // At most 600 waits of 50 ms, about 30 seconds, ending as soon as no leftover is found.
  for (int i = 0; i < 600 && !leftovers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Scans once more instead of testing a flag, so a failure prints the names that are still there.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(candidate(kept), (Tree{{"manifest.json", kManifest}}));
}

}  // namespace
}  // namespace qm::commands
