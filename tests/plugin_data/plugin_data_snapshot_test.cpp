// The stored form of a plugin's whole data: a snapshot written and read back unchanged, then a table of
// damaged or unusual texts with the exact decoding error (or value) each must give.
#include "plugin_data/plugin_data_snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "json/decode_error.h"

namespace qm::plugin_data {
namespace {

// The expected text is written out in full, so this test fixes the stored form itself: the order
// of the members, the order of the kv names, and an absent value written as null. Comparing only a
// written and re-read snapshot would let both sides change together unnoticed.
TEST(PluginDataSnapshot, WritesItsStoredFormAndReadsItBack) {
  PluginDataSnapshot s;
  s.plugin_id = "rss";
  // The names are given out of order on purpose: the text must list them as "", "filters.recent",
  // "settings". An empty name is allowed, and "not json" shows that a value is carried as plain
  // text and never parsed.
  s.kv = {{"settings", R"({"a":1})"}, {"", "null"}, {"filters.recent", "not json"}};
  s.documents = {{"feeds", "f1", R"({"url":"x"})", std::string("b1"), std::nullopt, "2026-01-01T00:00:00.000Z"}};
  s.schema = "3";
  const std::string text = write_plugin_data_snapshot_text(s);
  EXPECT_EQ(text,
            R"({"pluginId":"rss","kv":{"":"null","filters.recent":"not json","settings":"{\"a\":1}"},)"
            R"("documents":[{"collection":"feeds","id":"f1","json":"{\"url\":\"x\"}","bookId":"b1","anchor":null,)"
            R"("updatedAt":"2026-01-01T00:00:00.000Z"}],"schema":"3"})");
  // Equality covers the whole snapshot, so a field lost by the writer or the reader shows up here.
  EXPECT_EQ(decode_plugin_data_snapshot_json(text), s);
  // Empty parts are still written, as {} and [], and an absent schema as null. The reader insists
  // on `kv`, so leaving an empty one out would make the text unreadable.
  EXPECT_EQ(write_plugin_data_snapshot_text(PluginDataSnapshot{"a", {}, {}, std::nullopt}),
            R"({"pluginId":"a","kv":{},"documents":[],"schema":null})");
}

// Each case gives either an error text or a wanted value. The error texts are compared word for
// word, so a reworded message or a changed order of checks breaks a case.
TEST(PluginDataSnapshot, DecodingCases) {
  struct Case {
    const char* rule;
    std::string text;
    std::string error;  // empty: decodes to `want`
    PluginDataSnapshot want{};
  };
  const PluginDataSnapshot empty_a{"a", {}, {}, std::nullopt};
  // Two row lengths look odd but follow from the optional members. With three elements, bookId and
  // anchor (places 3 and 4) pass as absent and updatedAt at place 5 is the first to fail, hence
  // "invalid length 5". With two elements the required json at place 2 fails at once, hence
  // "invalid length 2". The snapshot's own array form has no such leniency: without schema it is
  // refused as length 3.
  const Case cases[] = {
      {"schema may be left out", R"({"pluginId":"a","kv":{},"documents":[]})", "", empty_a},
      {"schema may be null", R"({"pluginId":"a","kv":{},"documents":[],"schema":null})", "", empty_a},
      {"array form", R"(["a",{},[],null])", "", empty_a},
      {"kv: the last of equal names wins, names sorted", R"({"pluginId":"a","kv":{"b":"1","a":"2","b":"3"},"documents":[]})",
       "", PluginDataSnapshot{"a", {{"a", "2"}, {"b", "3"}}, {}, std::nullopt}},
      {"row: unknown members ignored, bookId null, no anchor",
       R"({"pluginId":"a","kv":{},"documents":[{"collection":"c","id":"i","json":"{}","bookId":null,"x":[1,{}],"updatedAt":"t"}]})",
       "", PluginDataSnapshot{"a", {}, {{"c", "i", "{}", std::nullopt, std::nullopt, "t"}}, std::nullopt}},
      {"row in array form", R"({"pluginId":"a","kv":{},"documents":[["c","i","[1]",null,"an","t"]]})", "",
       PluginDataSnapshot{"a", {}, {{"c", "i", "[1]", std::nullopt, std::string("an"), "t"}}, std::nullopt}},
      {"kv required", R"({"pluginId":"a","documents":[]})", "missing field `kv`"},
      {"first missing member named", R"({"kv":{}})", "missing field `pluginId`"},
      {"unknown member refused", R"({"pluginId":"a","kv":{},"documents":[],"version":1})",
       "unknown field `version`, expected one of `pluginId`, `kv`, `documents`, `schema`"},
      {"short array", R"(["a",{},[]])", "invalid length 3, expected struct PluginDataSnapshot with 4 elements"},
      {"long array: the text reader wants the bracket", R"(["a",{},[],null,1])", "trailing characters"},
      {"not an object", R"("a")", "invalid type: string \"a\", expected struct PluginDataSnapshot"},
      {"kv value must be a string", R"({"pluginId":"a","kv":{"x":5},"documents":[]})",
       "invalid type: integer `5`, expected a string"},
      {"kv value null", R"({"pluginId":"a","kv":{"x":null},"documents":[]})", "invalid type: null, expected a string"},
      {"kv must be a map", R"({"pluginId":"a","kv":[],"documents":[]})", "invalid type: sequence, expected a map"},
      {"documents must be a list", R"({"pluginId":"a","kv":{},"documents":{}})", "invalid type: map, expected a sequence"},
      {"row must be a record", R"({"pluginId":"a","kv":{},"documents":["x"]})",
       "invalid type: string \"x\", expected struct PluginDocumentSnapshotRow"},
      {"row json is text", R"({"pluginId":"a","kv":{},"documents":[{"collection":"c","id":"i","json":{},"updatedAt":"t"}]})",
       "invalid type: map, expected a string"},
      {"row array of three", R"({"pluginId":"a","kv":{},"documents":[["c","i","{}"]]})",
       "invalid length 5, expected struct PluginDocumentSnapshotRow with 6 elements"},
      {"row array of two", R"({"pluginId":"a","kv":{},"documents":[["c","i"]]})",
       "invalid length 2, expected struct PluginDocumentSnapshotRow with 6 elements"},
      {"row without updatedAt", R"({"pluginId":"a","kv":{},"documents":[{"collection":"c","id":"i","json":"{}"}]})",
       "missing field `updatedAt`"},
      {"trailing text", R"({"pluginId":"a","kv":{},"documents":[]} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    try {
      const PluginDataSnapshot got = decode_plugin_data_snapshot_json(c.text);
      // Reaching this point means the text decoded, which is a failure for a case that names an
      // error.
      EXPECT_TRUE(c.error.empty()) << c.rule << ": decoded";
      // A case with an expected error leaves `want` at its default, so comparing it would add a
      // second, meaningless failure.
      if (c.error.empty()) {
        EXPECT_EQ(got, c.want) << c.rule;
      }
    } catch (const json::DecodeError& e) {
      // A case that should have decoded has an empty error, so an unexpected decoding error fails
      // here and prints its message beside the rule.
      EXPECT_EQ(e.message(), c.error) << c.rule;
    }
  }
}

}  // namespace
}  // namespace qm::plugin_data
