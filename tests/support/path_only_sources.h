// The sources of an import that reads only paths on the given disk: a resource or the local data folder
// asked for ends the test at once.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_system.h"
#include "core/unique_fd.h"
#include "import/book_import.h"

namespace qm::testing_support {

class PathOnlySources final : public import::ImportSources {
 public:
  explicit PathOnlySources(FileSystem& disk, std::optional<std::string> owner = std::nullopt)
      : disk_(disk), owner_(std::move(owner)) {}
  UniqueFd take_resource(std::string_view) override { std::abort(); }
  std::filesystem::path local_data_dir() override { std::abort(); }
  FileSystem& file_system() override { return disk_; }
  std::optional<std::string> import_owner() override { return owner_; }

 private:
  FileSystem& disk_;
  std::optional<std::string> owner_;
};

}  // namespace qm::testing_support
