// plugin_docs_page through `quiremark --headless`: documents written by plugin_docs_apply, the page and
// its cursor over the wire, the object and array forms of the query and their refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;

// Stores three documents, walks them in two pages with a cursor, and compares the refusals for
// queries that break a rule. The first page's cursor is used twice: once to fetch the rest, and
// once after a further write, when it must be refused as stale, so that write has to stay last.
TEST(PluginDocsPageHeadless, PagesOverTheWire) {
  shell::testing::TempDir root;
  shell::testing::HeadlessPeer host(root.path());
  Json changes = Json::array();
  for (const char* id : {"a", "b", "c"})
    changes.push_back({{"collection", "words"}, {"id", id}, {"kind", "put"}, {"json", R"({"w":"Tea"})"}});
  ASSERT_EQ(host.call("plugin_docs_apply", {{"pluginId", "p"}, {"changes", changes}})["ok"]["status"], "applied");

  const auto page = [&](Json query) {
    return host.call("plugin_docs_page", {{"pluginId", "p"}, {"collection", "words"}, {"query", std::move(query)}});
  };
  // The text " TEA " finds bodies holding "Tea", so outer spaces and case do not count. A limit of
  // 2 out of 3 matches leaves one document for the cursor.
  const Json first = page({{"limit", 2}, {"oldestFirst", true}, {"query", " TEA "}});
  ASSERT_EQ(first["ok"]["status"], "ready") << first;
  ASSERT_EQ(first["ok"]["items"].size(), 2u);
  EXPECT_EQ(first["ok"]["items"][0]["json"], R"({"w":"Tea"})");
  EXPECT_TRUE(first["ok"]["items"][0].contains("revision"));
  // The array form gives the fields by position: bookId, query, limit, oldestFirst, cursor.
  const Json rest = page(Json::array({nullptr, "tea", 2, true, first["ok"]["nextCursor"]}));
  ASSERT_EQ(rest["ok"]["items"].size(), 1u) << rest;
  EXPECT_EQ(rest["ok"]["nextCursor"], nullptr);
  EXPECT_EQ(page(Json::object())["ok"]["items"].size(), 3u);

  // A limit out of range is refused with a code and message object, while the decoding failures
  // below answer a plain string.
  EXPECT_EQ(page({{"limit", 201}}),
            (Json{{"error", {{"code", "plugin/invalid-argument"}, {"message", "Document page limit must be 1..200"}}}}));
  EXPECT_EQ(page({{"limit", 200}})["ok"]["status"], "ready");
  EXPECT_EQ(page({{"sort", 1}}),
            (Json{{"error", "invalid args `query` for command `plugin_docs_page`: unknown field `sort`, expected one "
                            "of `bookId`, `query`, `limit`, `oldestFirst`, `cursor`"}}));
  EXPECT_EQ(page(Json::array({nullptr})),
            (Json{{"error", "invalid args `query` for command `plugin_docs_page`: invalid length 1, expected struct "
                            "PluginDocumentPageQuery with 5 elements"}}));
  EXPECT_EQ(page({{"limit", -1}})["error"].get<std::string>().substr(0, 14), "invalid args `");

  // The new document does not contain "tea", yet writing it still makes the cursor stale.
  changes = Json::array({{{"collection", "words"}, {"id", "d"}, {"kind", "put"}, {"json", "{}"}}});
  ASSERT_EQ(host.call("plugin_docs_apply", {{"pluginId", "p"}, {"changes", changes}})["ok"]["status"], "applied");
  EXPECT_EQ(page({{"limit", 2}, {"oldestFirst", true}, {"query", "tea"}, {"cursor", first["ok"]["nextCursor"]}}),
            (Json{{"ok", {{"status", "stale-cursor"}}}}));
}

}  // namespace
}  // namespace qm::commands
