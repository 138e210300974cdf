// An application for the resource command tests: a scripted host (whose clipboard the tests script) with a
// manual clock, the XDG roots and a real database in a temporary folder, and the resource, directory
// grant and external preview tables registered; the system's opener records the paths it is given and
// answers what the test scripts. Calls go through the dispatch table and are shown as the page sees
// them.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resources/directory_grants.h"
#include "resources/external_previews.h"
#include "resources/resource_files.h"
#include "shell/app_builder.h"
#include "support/scripted_opener.h"
#include "support/shell_test_support.h"
#include "db/data_dir.h"
#include "db/database.h"
#include "db/db.h"

namespace qm::testing_support {

struct ResourceCommandApp {
  ResourceCommandApp() {
    std::filesystem::create_directories(dir.path() / "tmp");
    app.manage<db::DataDir>(opened.data_dir);
    app.manage<db::Db>(std::move(opened.connection));
    app.manage<resources::ResourceFiles>(resources::ContextProof{}, dir.path() / "tmp");
    app.manage<resources::DirectoryGrants>();
    app.manage<resources::ExternalPreviews>([opener = opener](const std::string& path) { return opener->open(path); });
  }

  std::string call(std::string cmd, const nlohmann::json& args = nlohmann::json::object()) {
    return shell::testing::shown(reply(std::move(cmd), args));
  }
  shell::Reply reply(std::string cmd, const nlohmann::json& args = nlohmann::json::object()) {
    return shell::testing::dispatch(app, shell::testing::call(std::move(cmd), args));
  }
  // The value of an "ok" reply (a test failure, and null, for any other).
  nlohmann::json ok(std::string cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const shell::Reply r = reply(std::move(cmd), args);
    if (const auto* value = std::get_if<shell::OkJson>(&r)) return nlohmann::json::parse(value->json);
    ADD_FAILURE() << shell::testing::shown(r);
    return nullptr;
  }
  // A sealed resource holding `content`, made by the resource commands themselves (1 MiB a chunk).
  std::string resource_of(std::string_view content) {
    const std::string id = ok("resource_create")["id"];
    for (std::size_t offset = 0; offset < content.size(); offset += 1'048'576) {
      const std::string_view chunk = content.substr(offset, 1'048'576);
      shell::InvokeRequest r = shell::testing::call("resource_append");
      r.headers = {{"x-resource-id", id}, {"x-resource-offset", std::to_string(offset)}};
      r.body = std::vector<std::uint8_t>(chunk.begin(), chunk.end());
      EXPECT_EQ(shell::testing::shown(shell::testing::dispatch(app, std::move(r))),
                "ok " + std::to_string(offset + chunk.size()));
    }
    EXPECT_EQ(call("resource_commit", {{"id", id}}), "ok null");
    return id;
  }
  std::filesystem::path preview_root() const { return dir.path() / "data" / "com.quiremark.app" / "resource-previews"; }

  shell::testing::TempDir dir;
  std::filesystem::path data_dir = dir.path() / "appdata";
  std::unique_ptr<shell::testing::TestApp> t = shell::testing::make_test_app(shell::AppBuilder(), dir.path());
  shell::App& app = *t->app;
  db::OpenedDatabase opened = db::open_database(data_dir);
  std::shared_ptr<shell::ScriptedOpener> opener = std::make_shared<shell::ScriptedOpener>();
};

}  // namespace qm::testing_support
