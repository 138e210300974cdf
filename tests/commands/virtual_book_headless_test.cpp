// The virtual book commands through `quiremark --headless` over a real database: a creation's reply, its
// book and its stored registry text as the other commands show them; the refusals of malformed commits,
// of stale or conflicting registries and of unreadable ones; pruning; the rollback of a creation refused
// after its first event was applied; and the rejections of ill-formed arguments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::HeadlessPeer;
using shell::testing::TempDir;

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
// The reply of a command that ran and refused. Arguments that cannot be decoded answer a plain
// string instead, spelled out in ArgumentRejections.
Json error(std::string_view code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", message}}}};
}
// The first two refusals differ in what they judge: this one a commit whose own parts disagree or
// break a limit, kChanged one that does not fit what is stored.
const Json kInvalidCommit = error("plugin/invalid-argument", "Invalid virtual book binding commit");
const Json kChanged = error("library/content-unavailable", "Virtual book registry changed; reload before retrying");
// For text that is not exactly one JSON document; kInvalidBindings is for text that parses but
// holds a binding breaking the rules.
const Json kInvalidRegistry = error("db/error", "Virtual book registry is invalid");
const Json kInvalidBindings = error("db/error", "Virtual book registry has invalid bindings");
constexpr std::string_view kRegistryKey = "quire-mark-virtual-books";

// The device is always "page", so wall and counter alone make the stamp, and two events given the
// same pair collide.
Json event(const std::string& id, std::int64_t wall, std::int64_t counter, std::string type, Json payload,
           const std::string& book_id, const std::string& origin) {
  return Json{{"id", id},
              {"type", std::move(type)},
              {"hlc", {{"wallMs", wall}, {"counter", counter}, {"deviceId", "page"}}},
              {"aggregateType", "book"},
              {"aggregateId", book_id},
              {"origin", origin},
              {"payload", std::move(payload)}};
}

// The two events of a creation at `wall`.
Json creation_events(const std::string& book_id, std::int64_t wall, const std::string& origin = "plugin:rss") {
  // A creation is exactly these two events, the import at counter 0 and the cover at counter 1.
  // Both must name the same book, and the origin must be "plugin:" and the binding's pluginId.
  return Json::array(
      {event(book_id + ":imported", wall, 0, "book.imported",
             {{"bookId", book_id}, {"title", "A feed"}, {"format", "virtual"}, {"sourceBlobKey", ""},
              {"fileName", ""}, {"fileSize", 0}},
             book_id, origin),
       event(book_id + ":cover", wall, 1, "book.coverExtracted", {{"bookId", book_id}, {"status", "none"}}, book_id,
             origin)});
}

Json binding(const std::string& key) { return {{"pluginId", "rss"}, {"providerId", "feeds"}, {"key", key}}; }
// Writes a registry entry as text, not through Json, because the registry is compared byte for
// byte and the field order must stay fixed. The key goes in unescaped, so it must hold no quote or
// backslash.
std::string entry(const std::string& book_id, const std::string& key) {
  return "\"" + book_id + R"(":{"pluginId":"rss","providerId":"feeds","key":")" + key + "\"}";
}

class VirtualBookHeadless : public ::testing::Test {
 protected:
  VirtualBookHeadless() : host(root.path()) {}

  Json create(const Json& events, const std::string& book_id, const Json& bind, const Json& expected,
              const std::string& replacement) {
    return host.call("virtual_book_create", {{"events", events},
                                             {"bookId", book_id},
                                             {"binding", bind},
                                             {"expectedRegistry", expected},
                                             {"replacementRegistry", replacement}});
  }
  // The well-formed creation: events, binding and id agree, so a refusal comes from the registry
  // texts or from what is stored. Two creations in one test need different walls, or their stamps
  // collide.
  Json create(const std::string& book_id, const std::string& key, const Json& expected, const std::string& replacement,
              std::int64_t wall = 1000) {
    return create(creation_events(book_id, wall), book_id, binding(key), expected, replacement);
  }
  // A braced list such as {"b1"} reaches ids as an array, while a bare "b1" is a string and is
  // refused when decoded.
  Json prune(const Json& ids, const Json& expected, const std::string& replacement) {
    return host.call("virtual_book_prune",
                     {{"bookIds", ids}, {"expectedRegistry", expected}, {"replacementRegistry", replacement}});
  }
  Json stored() { return host.call("get_kv", {{"key", kRegistryKey}}); }
  std::size_t events_logged() { return host.call("read_events_since").at("ok").size(); }
  // Null when the library has no such book, otherwise the format and the cover status; comparing
  // with Json() therefore asserts that the book is absent.
  Json book_format(const std::string& id) {
    const Json book = host.call("library_get_book", {{"id", id}}).at("ok");
    return book.is_null() ? Json() : Json::array({book.at("format"), book.at("coverStatus")});
  }

  // Must be declared before host, whose constructor takes its path. Members are destroyed in
  // reverse, so the peer also goes before its folder is removed.
  TempDir root;
  HeadlessPeer host;
};

// Each commit has a single fault and an otherwise fitting binding and registry, so the refusal can
// be traced to that fault.
TEST_F(VirtualBookHeadless, MalformedCommitsAreRefused) {
  const std::string one = "{" + entry("b1", "k") + "}";
  const std::string long_id(257, 'v');
  Json one_event = creation_events("b1", 1000);
  one_event.erase(1);
  Json three = creation_events("b1", 1000);
  // The third event is sound and has its own counter, 2, so the number of events is the only thing
  // wrong.
  three.push_back(event("third", 1000, 2, "book.coverExtracted", {{"bookId", "b1"}, {"status", "none"}}, "b1",
                        "plugin:rss"));
  Json other_plugin = creation_events("b1", 1000, "plugin:atom");
  Json other_book = creation_events("b1", 1000);
  // Only the payload names b2; the event's aggregateId is still b1, so checking the aggregate
  // alone would let this through.
  other_book[1]["payload"]["bookId"] = "b2";
  Json float_size = creation_events("b1", 1000);
  // Equal to 0 as a number but stored as a float: the size must be the integer 0.
  float_size[0]["payload"]["fileSize"] = 0.0;
  Json size_one = creation_events("b1", 1000);
  size_one[0]["payload"]["fileSize"] = 1;
  for (const Json& events : {one_event, three, other_plugin, other_book, float_size, size_one})
    EXPECT_EQ(create(events, "b1", binding("k"), nullptr, one), kInvalidCommit) << events.dump();
  EXPECT_EQ(create(creation_events(long_id, 1000), long_id, binding("k"), nullptr, "{" + entry(long_id, "k") + "}"),
            kInvalidCommit);
  // The refusals come before anything is written: no event in the log and no registry row.
  EXPECT_EQ(events_logged(), 0u);
  EXPECT_EQ(stored(), ok(nullptr));

  // 256 bytes pass that check.
  const std::string id(256, 'v');
  EXPECT_EQ(create(id, "k", nullptr, "{" + entry(id, "k") + "}"), ok({{"appended", 2}, {"applied", 2}}));
}

TEST_F(VirtualBookHeadless, ACreationAndItsRegistry) {
  // Fields in another order and with spaces, unlike what entry writes. It is stored as sent, not
  // rewritten, which the stale copies below depend on.
  const std::string sent = R"({"b1": {"key": "https://a", "providerId": "feeds", "pluginId": "rss"}})";
  EXPECT_EQ(create("b1", "https://a", nullptr, sent), ok({{"appended", 2}, {"applied", 2}}));
  EXPECT_EQ(book_format("b1"), Json::array({"virtual", "none"}));
  EXPECT_EQ(stored(), ok(sent));

  // The expected text is compared byte for byte: a reordered or respaced copy is stale.
  const std::string two = "{" + entry("b1", "https://a") + "," + entry("b2", "https://b") + "}";
  EXPECT_EQ(create("b2", "https://b", "{" + entry("b1", "https://a") + "}", two, 2000), kChanged);
  EXPECT_EQ(create("b2", "https://b", std::string(" ") + sent, two, 2000), kChanged);
  // A null expected text claims that no registry is stored yet, which is no longer true.
  EXPECT_EQ(create("b2", "https://b", nullptr, "{" + entry("b2", "https://b") + "}", 2000), kChanged);
  // The same plugin, provider and key under a second id.
  EXPECT_EQ(create("b2", "https://a", sent, "{" + entry("b1", "https://a") + "," + entry("b2", "https://a") + "}", 2000),
            kChanged);
  EXPECT_EQ(stored(), ok(sent));
  // The replacement holds b1's entry in another layout than the stored text and is accepted: the
  // entries carried over are compared by content, the expected text by bytes.
  EXPECT_EQ(create("b2", "https://b", sent, two, 2000), ok({{"appended", 2}, {"applied", 2}}));
  EXPECT_EQ(stored(), ok(two));

  // Removed, pruned, and its id never taken again.
  EXPECT_EQ(prune({"b1"}, two, "{" + entry("b2", "https://b") + "}"), kChanged);
  // The same prune was just refused because b1 was still in the library; once this event removes
  // the book, it passes.
  const Json removed = event("b1:removed", 3000, 0, "book.removed", {{"bookId", "b1"}}, "b1", "user");
  EXPECT_EQ(host.call("commit_events", {{"events", {removed}}}), ok({{"appended", 1}, {"applied", 1}}));
  const std::string only_b2 = "{" + entry("b2", "https://b") + "}";
  EXPECT_EQ(prune({"b1"}, two, only_b2), ok(nullptr));
  EXPECT_EQ(stored(), ok(only_b2));
  // The expected text is current and the stamps are new, so what refuses this is the earlier life
  // of b1, not the registry.
  EXPECT_EQ(create("b1", "https://a", only_b2, two, 4000), kChanged);
  EXPECT_EQ(book_format("b1"), Json());
}

// The empty source key of a virtual book's import names no blob: nothing is registered for it.
TEST_F(VirtualBookHeadless, ACreationRegistersNoBlob) {
  EXPECT_EQ(create("b1", "k", nullptr, "{" + entry("b1", "k") + "}"), ok({{"appended", 2}, {"applied", 2}}));
  auto conn = sql::Connection::open((shell::testing::peer_data_dir(root.path()) / "quire-mark.db").string(),
                                    SQLITE_OPEN_READWRITE);
  // The program still has this database open, so a lock it holds is waited for, up to five
  // seconds, before the query fails.
  conn.exec("PRAGMA busy_timeout = 5000");
  sql::Statement st = conn.prepare("SELECT count(*) FROM blob_objects WHERE key = ''");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), 0);
}

TEST_F(VirtualBookHeadless, AnEmptyRegistryRowIsARegistry) {
  EXPECT_EQ(host.call("set_kv", {{"key", kRegistryKey}, {"value", "{}"}}), ok(nullptr));
  const std::string one = "{" + entry("b1", "k") + "}";
  // A stored "{}" is not the same as no row: null is stale here, and the creation must expect the
  // text "{}".
  EXPECT_EQ(create("b1", "k", nullptr, one), kChanged);
  EXPECT_EQ(create("b1", "k", "{}", one), ok({{"appended", 2}, {"applied", 2}}));
}

TEST_F(VirtualBookHeadless, UnreadableRegistries) {
  const std::string one = "{" + entry("b1", "k") + "}";
  // In turn: a capital in the plugin id, a leading hyphen, a provider id of spaces, one of 1025
  // characters and an empty key. Nothing is stored, so these texts are stale as well; the bindings
  // error shows that they are read before they are compared.
  for (const std::string& bad : std::vector<std::string>{R"({"b0":{"pluginId":"Rss","providerId":"p","key":"k"}})",
                                R"({"b0":{"pluginId":"-rss","providerId":"p","key":"k"}})",
                                R"({"b0":{"pluginId":"rss","providerId":"  ","key":"k"}})",
                                R"({"b0":{"pluginId":"rss","providerId":")" + std::string(1025, 'p') + R"(","key":"k"}})",
                                R"({"b0":{"pluginId":"rss","providerId":"p","key":""}})"})
    EXPECT_EQ(create("b1", "k", bad, one), kInvalidBindings) << bad;
  // Two documents in one text, and below a trailing comment, are refused; trailing whitespace
  // passes. That last creation expects null, so it also proves that the refusals stored nothing.
  EXPECT_EQ(create("b1", "k", "{} {}", one), kInvalidRegistry);
  EXPECT_EQ(create("b1", "k", nullptr, one + " //"), kInvalidRegistry);
  EXPECT_EQ(create("b1", "k", nullptr, one + " \r\n\t"), ok({{"appended", 2}, {"applied", 2}}));
}

TEST_F(VirtualBookHeadless, Pruning) {
  const std::string one = "{" + entry("b1", "k") + "}";
  const std::string two = "{" + entry("b1", "k") + "," + entry("b2", "l") + "}";
  // Written directly, so b1 and b2 are bound but have no books, the state in which pruning is
  // allowed.
  EXPECT_EQ(host.call("set_kv", {{"key", kRegistryKey}, {"value", two}}), ok(nullptr));
  // Refused in turn: no ids, a repeated id, an id the registry does not bind, and a null expected
  // text, since there is nothing to prune without a registry.
  EXPECT_EQ(prune(Json::array(), two, two), kInvalidCommit);
  EXPECT_EQ(prune({"b2", "b2"}, two, one), kInvalidCommit);
  EXPECT_EQ(prune({"b3"}, two, two), kInvalidCommit);
  EXPECT_EQ(prune({"b2"}, nullptr, one), kInvalidCommit);
  EXPECT_EQ(prune({"b2"}, "{" + entry("b2", "l") + "}", "{}"), kChanged);
  EXPECT_EQ(prune({"b2"}, two, one), ok(nullptr));
  // Pruning the last binding leaves the row with "{}" and does not delete it, so a later creation
  // must expect that text.
  EXPECT_EQ(prune({"b1"}, one, "{}"), ok(nullptr));
  EXPECT_EQ(stored(), ok("{}"));
}

TEST_F(VirtualBookHeadless, ARefusalAfterTheFirstEventLeavesNothing) {
  EXPECT_EQ(host.call("set_kv", {{"key", kRegistryKey}, {"value", "{}"}}), ok(nullptr));
  // Another event holds the second event's stamp, so only the first one would be new.
  const Json other = event("other", 1000, 1, "test.unprojected", Json::object(), "elsewhere", "user");
  EXPECT_EQ(host.call("commit_events", {{"events", {other}}}).at("ok").at("appended"), 1);
  // The import at counter 0 is new, but the cover at counter 1 meets the stamp taken above. One
  // event appended out of two refuses the creation, and the import already applied must be undone:
  // one event in the log, no book, the old registry.
  EXPECT_EQ(create("b1", "k", "{}", "{" + entry("b1", "k") + "}"), kChanged);
  EXPECT_EQ(events_logged(), 1u);
  EXPECT_EQ(book_format("b1"), Json());
  EXPECT_EQ(stored(), ok("{}"));
}

TEST_F(VirtualBookHeadless, ArgumentRejections) {
  const std::string one = "{" + entry("b1", "k") + "}";
  Json labelled = binding("k");
  // A field too many is refused, not ignored.
  labelled["label"] = "Feed";
  EXPECT_EQ(create(creation_events("b1", 1000), "b1", labelled, nullptr, one),
            Json({{"error", "invalid args `binding` for command `virtual_book_create`: unknown field `label`, "
                            "expected one of `pluginId`, `providerId`, `key`"}}));
  // The braces make an array of two strings. A binding may be sent as an array, but then it needs
  // all three values in order.
  EXPECT_EQ(create(creation_events("b1", 1000), "b1", {"rss", "feeds"}, nullptr, one),
            Json({{"error", "invalid args `binding` for command `virtual_book_create`: invalid length 2, expected "
                            "struct VirtualBinding with 3 elements"}}));
  // The events are decoded before the binding.
  EXPECT_EQ(create(Json::array({1}), "b1", labelled, nullptr, one),
            Json({{"error", "invalid args `events` for command `virtual_book_create`: invalid type: integer `1`, "
                            "expected struct EventRow"}}));
  // The expected text may be null or absent, but any other value must be a string.
  EXPECT_EQ(create(creation_events("b1", 1000), "b1", binding("k"), 5, one),
            Json({{"error", "invalid args `expectedRegistry` for command `virtual_book_create`: invalid type: "
                            "integer `5`, expected a string"}}));
  EXPECT_EQ(prune("b1", nullptr, "{}"),
            Json({{"error", "invalid args `bookIds` for command `virtual_book_prune`: invalid type: string \"b1\", "
                            "expected a sequence"}}));
  // The array form of the binding, and an absent expected text.
  EXPECT_EQ(host.call("virtual_book_create", {{"events", creation_events("b1", 1000)},
                                              {"bookId", "b1"},
                                              {"binding", {"rss", "feeds", "k"}},
                                              {"replacementRegistry", one}}),
            ok({{"appended", 2}, {"applied", 2}}));
}

}  // namespace
}  // namespace qm::commands
