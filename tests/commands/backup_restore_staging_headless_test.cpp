// Program staging of a planned restore through `quiremark --headless`, on a copy of the library that
// made the archive (so that the plugin "alpha" is both the backup's and this installation's): what a
// staging request answers for each kind of choice, consent and window, what it leaves in
// "plugins/.candidates", that the stages before it stay served exactly when it fails, and that the live
// library neither changes nor keeps a transaction open. And the host killed while it stages: at most
// the candidate directory is left, its token is dead after the restart, the live database is as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins/restore_candidates.h"
#include "support/headless_peer.h"
#include "support/restore_road_test_support.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::commands::restore_staging {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::HeadlessPeer;
using shell::testing::kRoadImportTask;
using shell::testing::ok_reply;
using shell::testing::RestoreRoad;
using testing_support::TempDir;

const shell::testing::ExportedReaderLibrary& exported_library() {
  static const shell::testing::ExportedReaderLibrary library(0, 0);
  return library;
}

const std::string kTheme = R"({"mode":"dark"})";

// Which program a request's choice of "alpha" names.
enum class Program { backup, installed, none };

// A copy of the exporting library's data folder, with a host on it whose restore of the archive is
// planned and waits in `window`'s task.
struct PlannedScene {
  TempDir root;
  fs::path data = shell::testing::peer_data_dir(root.path());
  std::string window;
  std::unique_ptr<HeadlessPeer> host;
  std::unique_ptr<RestoreRoad> road;
  std::map<std::string, Json> refs;  // "alpha"'s program reference by side

  // `extend` runs on the copied folder before the host starts on it.
  explicit PlannedScene(std::string on_window, const std::function<void(const fs::path&)>& extend = nullptr)
      : window(std::move(on_window)) {
    fs::create_directories(data.parent_path());
    const auto copied = shell::testing::run_shell(
        "cp -a " + shell::testing::shell_quote(shell::testing::peer_data_dir(exported_library().root.path()).string()) +
        " " + shell::testing::shell_quote(data.string()) + " 2>&1");
    EXPECT_TRUE(copied.ok) << copied.out;
    if (extend) extend(data);
    host = std::make_unique<HeadlessPeer>(root.path());
    road = std::make_unique<RestoreRoad>([this](std::string_view cmd, Json args) { return call(cmd, std::move(args)); });
    // The page schedules the plugin's runs in its own keys, which a stage never carries.
    EXPECT_EQ(host->call("set_kv", {{"key", "quire-mark-plugin.alpha.schedule-state"}, {"value", "{}"}}), ok_reply(nullptr));
    road->open(exported_library().archive);
    if (::testing::Test::HasFatalFailure()) return;
    road->plan_restore();
    if (::testing::Test::HasFatalFailure()) return;
    for (const Json& entry : road->json_entries("programs")) {
      if (entry["id"] != "alpha") continue;
      for (const Json& c : entry["candidates"])
        refs[c["side"].get<std::string>()] = {{"side", c["side"]}, {"root", c["root"]}, {"sha256", c["sha256"]}};
    }
    road->choose_files_programs_credentials();
  }

  Json call(std::string_view cmd, Json args) {
    return host->request({{"cmd", cmd}, {"args", std::move(args)}, {"window", window}});
  }
  Json choices(Program program) const {
    Json out = road->programs;
    switch (program) {
      case Program::backup: out["alpha"] = {{"program", refs.at("source")}, {"data", "source"}}; break;
      case Program::installed: out["alpha"] = {{"program", refs.at("target")}, {"data", "target"}}; break;
      case Program::none: out["alpha"] = {{"program", nullptr}, {"data", "source"}}; break;
    }
    return out;
  }
  Json stage(std::string_view id, Program program, bool consented) {
    return call("backup_import_stage_program",
                {{"taskId", kRoadImportTask}, {"request", {{"id", id}, {"choices", choices(program)}, {"consented", consented}}}});
  }
  Json get_theme(const std::string& token) {
    return call("backup_import_stage_storage",
                {{"taskId", kRoadImportTask}, {"token", token}, {"query", {{"kind", "get"}, {"key", "theme"}}}});
  }
  fs::path candidates() const { return data / "plugins" / ".candidates"; }
  // The folder of a stage's candidate in "plugins/.candidates".
  static std::string folder_of(const std::string& token) { return std::string(plugins::kRestoreCandidatePrefix) + token; }
  // The status the plugin scheme answers for a file of the candidate `token`.
  int served_status(const std::string& token, const std::string& file) {
    return host->request({{"uri", "qmplugin://localhost/__candidate/" + token + "/" + file}})["response"]["status"];
  }
  // The names in "plugins/.candidates" (followed when it is a link).
  std::set<std::string> candidate_names() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(candidates(), ec)) out.insert(e.path().filename().string());
    return out;
  }
  // Every file of the data folder but the database's and the stages', by sha256sum.
  std::map<std::string, std::string> live_files() const {
    auto files = shell::testing::sha256sum_tree(data);
    std::erase_if(files, [](const auto& f) {
      return f.first.starts_with("quire-mark.db") || f.first.starts_with("plugins/.candidates/") ||
             f.first.starts_with("backup-staging-v1/");
    });
    return files;
  }
  // A staged member of the opened backup, as the host keeps it.
  fs::path staged_member(const std::string& path) const {
    for (const auto& e : fs::recursive_directory_iterator(data / "backup-staging-v1")) {
      const std::string p = e.path().generic_string();
      if (e.is_regular_file() && p.ends_with("/" + path)) return e.path();
    }
    ADD_FAILURE() << "no staged " << path;
    return {};
  }
};

bool is_v4_token(const Json& token) {
  static const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return token.is_string() && std::regex_match(token.get<std::string>(), v4);
}

const Json kNeedsConsent = error_reply("backup/incomplete", "Source program requires user consent before loading");

struct StageCase {
  std::string_view description;
  std::string_view window;  // the window that opened the task and sends every call
  std::string_view id;
  Program program;
  bool consented;
  // What happens in the scene before the request; answers the tokens of the stages it made.
  std::function<std::vector<std::string>(PlannedScene&)> before;
  Json error;  // null: the request stages
  friend void PrintTo(const StageCase& c, std::ostream* os) { *os << c.description; }
};

std::vector<std::string> stage_once(PlannedScene& scene) {
  const Json first = scene.stage("alpha", Program::backup, true);
  EXPECT_TRUE(first.contains("ok")) << first;
  return {first.contains("ok") ? first["ok"]["token"].get<std::string>() : ""};
}

std::vector<StageCase> stage_cases() {
  return {
      {"a backup program without consent", "main", "alpha", Program::backup, false, nullptr, kNeedsConsent},
      {"a backup program with consent", "main", "alpha", Program::backup, true, nullptr, nullptr},
      {"a backup program with consent from another window's task", "reader-2", "alpha", Program::backup, true, nullptr,
       kNeedsConsent},
      {"a program of this installation without consent", "main", "alpha", Program::installed, false, nullptr, nullptr},
      {"a program of this installation from another window's task", "reader-2", "alpha", Program::installed, false,
       nullptr, nullptr},
      {"an id not in the selection", "main", "elsewhere", Program::backup, true, nullptr,
       error_reply("backup/incomplete", "Unknown staged restore plugin")},
      {"a data-only choice", "main", "alpha", Program::none, true, nullptr,
       error_reply("backup/incomplete", "Data-only selection has no executable stage")},
      {"the same plugin staged a second time", "main", "alpha", Program::backup, true, stage_once, nullptr},
      {"a second staging after a program file changed", "main", "alpha", Program::backup, true,
       [](PlannedScene& scene) {
         const std::vector<std::string> tokens = stage_once(scene);
         // One byte of the backup's program changes, its size stays.
         const fs::path main = scene.staged_member("plugins/alpha/main.js");
         std::fstream file(main, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(0);
         file.put('E');
         return tokens;
       },
       error_reply("backup/changed", "backup member content changed")},
      {"plugins/.candidates as a link", "main", "alpha", Program::backup, true,
       [](PlannedScene& scene) {
         fs::remove_all(scene.candidates());
         fs::create_directories(scene.root.path() / "elsewhere");
         fs::create_directory_symlink(scene.root.path() / "elsewhere", scene.candidates());
         return std::vector<std::string>{};
       },
       error_reply("backup/changed", "Plugin staging directory is not owned")},
  };
}

struct StagingThroughTheHost : ::testing::TestWithParam<StageCase> {};

// Whatever the request, the live library is as it was and keeps no transaction open; a stage made
// replaces every earlier stage, a refusal leaves them served as they were.
TEST_P(StagingThroughTheHost, AnswersAndLeavesOnlyItsStage) {
  ASSERT_FALSE(::testing::Test::HasFailure());
  const StageCase& c = GetParam();
  PlannedScene scene{std::string(c.window)};
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::vector<std::string> earlier = c.before ? c.before(scene) : std::vector<std::string>{};
  const std::set<std::string> names_before = scene.candidate_names();
  const auto stages_before = shell::testing::sha256sum_tree(scene.candidates());
  const auto files_before = scene.live_files();
  const std::string digest_before = shell::testing::road_database_digest(scene.data);

  const Json reply = scene.stage(c.id, c.program, c.consented);

  if (c.error.is_null()) {
    ASSERT_TRUE(reply.contains("ok")) << reply;
    const Json& answer = reply["ok"];
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.size(), 2u) << answer;
    EXPECT_TRUE(is_v4_token(answer["token"])) << answer;
    EXPECT_EQ(answer["storage"], (Json{{"theme", kTheme}})) << answer;
    const std::string token = answer["token"];
    std::set<std::string> expected_names = names_before;
    for (const std::string& old : earlier) expected_names.erase(PlannedScene::folder_of(old));
    expected_names.insert(PlannedScene::folder_of(token));
    EXPECT_EQ(scene.candidate_names(), expected_names);
    EXPECT_EQ(shell::testing::sha256sum_tree(scene.candidates() / PlannedScene::folder_of(token)),
              shell::testing::sha256sum_tree(scene.data / "plugins" / "alpha"));
    EXPECT_EQ(scene.get_theme(token), ok_reply(kTheme));
    EXPECT_EQ(scene.served_status(token, "manifest.json"), 200);
    for (const std::string& old : earlier) {
      EXPECT_NE(old, token);
      EXPECT_EQ(scene.get_theme(old), error_reply("backup/incomplete", "Unknown restore program stage"));
      EXPECT_EQ(scene.served_status(old, "manifest.json"), 404);
    }
  } else {
    EXPECT_EQ(reply, c.error);
    EXPECT_EQ(scene.candidate_names(), names_before);
    EXPECT_EQ(shell::testing::sha256sum_tree(scene.candidates()), stages_before);
    for (const std::string& old : earlier) {
      EXPECT_EQ(scene.get_theme(old), ok_reply(kTheme));
      EXPECT_EQ(scene.served_status(old, "manifest.json"), 200);
    }
  }
  EXPECT_TRUE(!fs::exists(scene.root.path() / "elsewhere") || fs::is_empty(scene.root.path() / "elsewhere"));
  EXPECT_EQ(scene.live_files(), files_before);
  EXPECT_EQ(shell::testing::road_database_digest(scene.data), digest_before);
  // A write after it commits as its own: the staging left no transaction open on the live connection.
  EXPECT_EQ(scene.host->call("set_kv", {{"key", "after-staging"}, {"value", "1"}}), ok_reply(nullptr));
  EXPECT_EQ(shell::testing::road_count(scene.data, "SELECT count(*) FROM app_kv WHERE key = 'after-staging'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingThroughTheHost, ::testing::ValuesIn(stage_cases()),
                         [](const auto& info) { return testing_support::case_test_name(info.param.description); });

// When the host is killed during a staging of this installation's program (16 MiB in 64 files, so that
// the copy takes long enough to be caught in).
enum class KillMoment { candidate_appears, half_copied, after_the_answer };

struct KillCase {
  std::string_view description;
  KillMoment moment;
  friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.description; }
};

struct StagingKilled : ::testing::TestWithParam<KillCase> {};

constexpr int kBigFiles = 64;

void add_big_program_files(const fs::path& data) {
  const fs::path assets = data / "plugins" / "alpha" / "assets";
  fs::create_directories(assets);
  for (int i = 0; i < kBigFiles; ++i) {
    const auto bytes = shell::testing::road_blob_bytes(256 * 1024, static_cast<std::uint32_t>(i));
    std::ofstream(assets / ("part-" + std::to_string(i) + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

std::size_t files_below(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    n += it->is_regular_file(ec) ? 1 : 0;
  return n;
}

TEST_P(StagingKilled, LeavesAtMostItsCandidateWhichIsNeverServedAgain) {
  ASSERT_FALSE(::testing::Test::HasFailure());
  const KillCase& c = GetParam();
  PlannedScene scene{"main", add_big_program_files};
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::set<std::string> names_before = scene.candidate_names();
  const auto files_before = scene.live_files();
  const std::string digest_before = shell::testing::road_database_digest(scene.data);

  scene.host->send_call("backup_import_stage_program",
                        {{"taskId", kRoadImportTask},
                         {"request", {{"id", "alpha"}, {"choices", scene.choices(Program::installed)}, {"consented", false}}}});
  std::string token;
  if (c.moment == KillMoment::after_the_answer) {
    const Json reply = scene.host->next_reply();
    ASSERT_TRUE(reply.contains("ok")) << reply;
    token = reply["ok"]["token"];
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool caught = false; !caught && std::chrono::steady_clock::now() < deadline;) {
      for (const std::string& name : scene.candidate_names()) {
        if (names_before.contains(name)) continue;
        token = name.substr(plugins::kRestoreCandidatePrefix.size());
        caught = c.moment == KillMoment::candidate_appears || files_below(scene.candidates() / name) >= kBigFiles / 2;
      }
      if (!caught) std::this_thread::yield();
    }
    ASSERT_FALSE(token.empty()) << "no candidate appeared";
  }
  ::kill(scene.host->pid(), SIGKILL);
  EXPECT_EQ(scene.host->wait(), 128 + SIGKILL);
  scene.host.reset();

  std::set<std::string> left = scene.candidate_names();
  for (const std::string& name : names_before) left.erase(name);
  EXPECT_LE(left.size(), 1u);
  // A file the killed run's candidate holds, to ask the next run's plugin scheme for.
  std::string left_file;
  if (!left.empty()) {
    EXPECT_EQ(*left.begin(), PlannedScene::folder_of(token));
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(scene.candidates() / *left.begin(), ec);
         left_file.empty() && !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) left_file = fs::relative(it->path(), scene.candidates() / *left.begin()).generic_string();
  }
  EXPECT_EQ(scene.live_files(), files_before);
  EXPECT_EQ(shell::testing::road_database_digest(scene.data), digest_before);
  EXPECT_EQ(shell::testing::sqlite3_sorted_lines(scene.data / "quire-mark.db", "PRAGMA integrity_check"),
            (std::vector<std::string>{"ok"}));

  // The next run knows neither the task nor its stage's storage, never serves the candidate, and its
  // start-up recovery removes it.
  scene.host = std::make_unique<HeadlessPeer>(scene.root.path());
  if (!left_file.empty()) {
    EXPECT_EQ(scene.served_status(token, left_file), 404) << left_file;
  }
  EXPECT_EQ(scene.get_theme(token), error_reply("backup/changed", "Backup task is no longer available"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(scene.candidates() / PlannedScene::folder_of(token)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(scene.candidates() / PlannedScene::folder_of(token)));
  EXPECT_EQ(scene.candidate_names(), names_before);
}

INSTANTIATE_TEST_SUITE_P(Moments, StagingKilled,
                         ::testing::Values(KillCase{"when its candidate appears", KillMoment::candidate_appears},
                                           KillCase{"with half the files copied", KillMoment::half_copied},
                                           KillCase{"after it answered", KillMoment::after_the_answer}),
                         [](const auto& info) { return testing_support::case_test_name(info.param.description); });

}  // namespace
}  // namespace qm::commands::restore_staging
