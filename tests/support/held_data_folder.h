// A fresh data folder in a temporary directory, its database opened and held as the command bodies hold
// it (a `Db`), for a test that drives a store function which takes the lock itself.
#pragma once

#include <filesystem>
#include <utility>

#include "db/database.h"
#include "db/db.h"
#include "support/temp_dir.h"

namespace qm::testing_support {

class HeldDataFolder {
 public:
  HeldDataFolder() : opened_(db::open_database(dir_.path() / "data")), db_(std::move(opened_.connection)) {}

  // The temporary directory the data folder is in, for the test's own files.
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data() const { return opened_.data_dir.path(); }
  db::Db& db() { return db_; }

 private:
  TempDir dir_;
  db::OpenedDatabase opened_;
  db::Db db_;
};

}  // namespace qm::testing_support
