// AssetTable: the embedded web application as the shell serves it to its webviews. The table itself
// belongs to the code that embeds the web bundle; the application context only carries it, owning it
// for the life of the process. Implementations are read-only after construction and must be safe to
// call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::context {

class AssetTable {
 public:
  virtual ~AssetTable() = default;

  // The asset's bytes, decompressed; nothing when no asset has that key.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Every asset, as its key and its bytes as the table stores them.
  virtual void iterate(const std::function<void(std::string_view key, std::string_view bytes)>& visit) const = 0;
  // The content-security-policy hash entries for an HTML page: those of every page and those of the page.
  virtual std::vector<std::string_view> csp_hashes(std::string_view html_key) const = 0;
};

}  // namespace qm::context
