// The plugin host's listed rows: the update journal's re-read of its listed ids, and the blob keys of a
// plugin's stored asset metadata.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <vector>

#include "plugins/plugin_asset_records.h"
#include "plugins/plugin_update_journal.h"
#include "support/listed_row_table.h"
#include "support/test_support.h"

namespace qm::plugins {
namespace {

using testing_support::error_of;
using testing_support::ListedRowTable;

// The table has rows for 1 and 3 only, so the listed id 2 has no row. The whole call must then
// fail with "internal" rather than return the two rows it found.
TEST(PluginListedRows, AVanishedUpdateStopsTheList) {
  const ListedRowTable table{{{1, "one"}, {3, "three"}}};
  const std::vector<int> gap = {1, 2, 3};
  const auto update = error_of([&] { plugin_update_rows(std::span<const int>(gap), table); });
  EXPECT_EQ(update.code, "internal");
  EXPECT_EQ(update.message, "plugin update disappeared");
}

TEST(PluginListedRows, PluginAssetBlobKeys) {
  const std::vector<std::string> entries = {R"({"name":"icon.png"})", R"({"name":"a:b"})", "bad"};
  const auto parse_name = [](const std::string& entry) -> std::string {
    // With exceptions turned off, "bad" parses to a discarded value that is not an object, so the
    // next line throws this parser's own error.
    const auto v = nlohmann::json::parse(entry, nullptr, false);
    if (!v.is_object()) throw CommandError("plugin/invalid-argument", "Invalid asset metadata");
    return v["name"].get<std::string>();
  };
  // The span stops before "bad". A name enters its key unescaped, so "a:b" gives
  // pluginasset:p1:a:b.
  EXPECT_EQ(plugin_asset_blob_keys("p1", std::span<const std::string>(entries.data(), 2), parse_name),
            (std::vector<std::string>{"pluginasset:p1:icon.png", "pluginasset:p1:a:b"}));
  EXPECT_EQ(error_of([&] { plugin_asset_blob_keys("p1", std::span<const std::string>(entries), parse_name); }).message,
            "Invalid asset metadata");
}

}  // namespace
}  // namespace qm::plugins
