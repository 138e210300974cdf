// A test app whose managed state holds a real database: the scripted-host app of the shell tests, with
// the database opened under its temporary folder ("appdata") and managed as `DataDir` and `Db`, as the
// storage commands find them, with the calls a command test makes through the dispatch table. Fixtures of
// the command tests derive from it; one test at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/data_dir.h"
#include "db/database.h"
#include "db/db.h"
#include "shell/app_builder.h"
#include "support/shell_test_support.h"

namespace qm::shell::testing {

// Opens a database under `root` / "appdata" and manages it in `app` as `DataDir` and `Db`, as the storage
// commands find them: for an app on a host of the test's own.
inline void manage_database(App& app, const std::filesystem::path& root) {
  db::OpenedDatabase opened = db::open_database(root / "appdata");
  app.manage<db::DataDir>(opened.data_dir);
  app.manage<db::Db>(std::move(opened.connection));
}

struct StorageTestApp {
  TempDir dir;
  std::unique_ptr<TestApp> t = make_test_app(AppBuilder(), dir.path());
  App& app = *t->app;
  db::OpenedDatabase opened = db::open_database(dir.path() / "appdata");
  db::DataDir& data_dir = app.manage<db::DataDir>(opened.data_dir);
  db::Db& db = app.manage<db::Db>(std::move(opened.connection));

  // One call with the JSON text `args`, shown as the page sees the reply ("ok <json>", "error <code>
  // <message>", "text <rejection>").
  std::string call(std::string cmd, std::string_view args = "{}") { return dispatch_shown(app, std::move(cmd), args); }
  // The value of an "ok" reply; any other reply is a test failure and gives null.
  nlohmann::json ok_value(std::string cmd, std::string_view args = "{}") {
    const std::string reply = call(std::move(cmd), args);
    if (!reply.starts_with("ok ")) {
      ADD_FAILURE() << reply;
      return nullptr;
    }
    return nlohmann::json::parse(reply.substr(3));
  }
  // SQL on the managed connection, for states no command makes.
  void exec(std::string_view sql) {
    db.with([&](sql::Connection& conn) { conn.exec(sql); });
  }
};

}  // namespace qm::shell::testing
