// A table of rows a reader can find, standing in for the owning store's reader in the tests of the
// listed-row steps.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qm::testing_support {

struct ListedRowTable {
  std::map<int, std::string> rows;
  std::optional<std::string> operator()(const int& id) const {
    const auto it = rows.find(id);
    return it == rows.end() ? std::nullopt : std::optional(it->second);
  }
};

}  // namespace qm::testing_support
