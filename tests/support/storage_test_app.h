// A test app whose managed state holds a real database: the scripted-host app of the shell tests, with
// the database opened under its temporary folder ("appdata") and managed as `DataDir` and `Db`, as the
// storage commands find them. Fixtures of the command tests derive from it; one test at a time.
#pragma once

#include <memory>

#include "db/data_dir.h"
#include "db/database.h"
#include "db/db.h"
#include "shell/app_builder.h"
#include "support/shell_test_support.h"

namespace qm::shell::testing {

struct StorageTestApp {
  TempDir dir;
  std::unique_ptr<TestApp> t = make_test_app(AppBuilder(), dir.path());
  App& app = *t->app;
  storage::OpenedDatabase opened = storage::open_database(dir.path() / "appdata");
  storage::DataDir& data_dir = app.manage<storage::DataDir>(opened.data_dir);
  storage::Db& db = app.manage<storage::Db>(std::move(opened.connection));
};

}  // namespace qm::shell::testing
