// The change feed commands through `quiremark --headless` over its real database: the reply forms of
// open and read, the argument decoding failures, the feed's own refusals, and changes made by events
// appended with append_events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;

using shell::testing::error_reply;

// True only for a success reply whose value is a string of exactly 48 lowercase hex digits. The
// key is tested before it is read because indexing a const Json by a missing key is undefined, so
// an error reply gives false.
bool is_token(const Json& reply) {
  if (!reply.contains("ok") || !reply["ok"].is_string()) return false;
  const std::string t = reply["ok"];
  return t.size() == 48 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(CapabilityChangeHeadlessTest, OpenAndReadOverTheWire) {
  shell::testing::TempDir root;
  shell::testing::HeadlessPeer host(root.path());
  const Json merged = {{"projectionKey", nullptr}, {"eventTypes", Json::array({"book.merged"})}, {"settingsKeys", Json::array()}};
  // cursor and limit are taken as Json so that a test can send values of the wrong type or size,
  // such as -1, 2.5 or a 47-byte string.
  const auto read = [&](const Json& selector, const Json& cursor, const Json& limit, std::string owner = "plugin:p") {
    return host.call("capability_changes_read",
                     {{"owner", owner}, {"selector", selector}, {"cursor", cursor}, {"limit", limit}});
  };

  const Json opened = host.call("capability_changes_open", {{"owner", "plugin:p"}, {"selector", merged}});
  ASSERT_TRUE(is_token(opened)) << opened;
  // Nothing has been appended yet, so the page is empty, but the read still hands out a cursor of
  // its own. The opened cursor is not used up and serves again in the refusals below.
  const Json empty = read(merged, opened["ok"], 100);
  ASSERT_TRUE(empty.contains("ok")) << empty;
  EXPECT_EQ(empty["ok"]["changes"], Json::array());
  EXPECT_EQ(empty["ok"]["hasMore"], false);
  // The bare cursor string is wrapped as an "ok" reply so that is_token can check it.
  EXPECT_TRUE(is_token(Json{{"ok", empty["ok"]["cursor"]}}));
  EXPECT_NE(empty["ok"]["cursor"], opened["ok"]);

  // Decoding failures name the argument; the feed's own rules answer its code.
  struct Refusal {
    const char* rule;
    Json reply;
    Json expected;  // null: a decoding failure for the named argument
    // Used only when `expected` is null; the other rows leave it empty.
    const char* argument;
  };
  const std::string args_of = "invalid args `";
  // The calls run while this array is being filled, in row order, and the loop only compares the
  // stored replies. The rows sit on both sides of each bound: limits 1 and 100 are accepted
  // elsewhere in this test while 0 and 101 are refused, and 47 and 49 bytes surround the token
  // length of 48.
  const Refusal refusals[] = {
      {"limit -1", read(merged, opened["ok"], -1), nullptr, "limit"},
      {"limit 2.5", read(merged, opened["ok"], 2.5), nullptr, "limit"},
      {"member kinds", read({{"eventTypes", Json::array()}, {"settingsKeys", Json::array()}, {"kinds", 1}}, opened["ok"], 1),
       nullptr, "selector"},
      {"limit 0", read(merged, opened["ok"], 0), error_reply("changes/invalid-query", "Invalid change selector"), ""},
      {"limit 101", read(merged, opened["ok"], 101), error_reply("changes/invalid-query", "Invalid change selector"), ""},
      {"token of 47 bytes", read(merged, std::string(47, 'a'), 1),
       error_reply("changes/invalid-query", "Invalid change selector"), ""},
      {"token of 49 bytes", read(merged, std::string(49, 'a'), 1),
       error_reply("changes/invalid-query", "Invalid change selector"), ""},
      {"bookId with another settings key",
       read({{"eventTypes", Json::array()}, {"settingsKeys", Json::array({"quire-mark-app-settings"})}, {"bookId", "b1"}},
            opened["ok"], 1),
       error_reply("changes/invalid-query", "Invalid change selector"), ""},
      {"another owner", read(merged, opened["ok"], 1, "plugin:q"),
       error_reply("changes/cursor-expired", "Change history or cursor expired; capture a new baseline"), ""},
      {"another selector", read({{"eventTypes", Json::array({"book.added"})}, {"settingsKeys", Json::array()}}, opened["ok"], 1),
       error_reply("changes/cursor-scope-changed", "Change cursor belongs to different grants or query"), ""},
  };
  for (const Refusal& r : refusals) {
    if (r.expected.is_null()) {
      ASSERT_TRUE(r.reply.contains("error") && r.reply["error"].is_string()) << r.rule << ": " << r.reply;
      // Only the prefix that names the argument and the command is compared; the decoder's own
      // wording after it is left open.
      EXPECT_TRUE(r.reply["error"].get<std::string>().starts_with(
          args_of + r.argument + "` for command `capability_changes_read`: "))
          << r.rule << ": " << r.reply;
    } else {
      EXPECT_EQ(r.reply, r.expected) << r.rule;
    }
  }
  // The array form is positional and needs all five members, so a single null fails on length
  // before any member is looked at.
  EXPECT_EQ(host.call("capability_changes_open", {{"owner", "plugin:p"}, {"selector", Json::array({nullptr})}}),
            (Json{{"error", "invalid args `selector` for command `capability_changes_open`: invalid length 1, "
                            "expected struct ChangeSelector with 5 elements"}}));

  // A merge gives one row per book; the array form reads the same cursor.
  const Json events = Json::array({{{"id", "e1"}, {"type", "book.merged"}, {"hlc", Json::array({1000, 0, "dev"})},
                                    {"aggregateType", "book"}, {"aggregateId", "k1"},
                                    {"payload", {{"keepId", "k1"}, {"mergedId", "m1"}}}}});
  ASSERT_EQ(host.call("append_events", {{"events", events}}), (Json{{"ok", nullptr}}));
  // The cursor came from the object form, which names the type once and leaves members out. Nulls
  // and a repeated type must therefore count as the same selector, or the reply would be
  // changes/cursor-scope-changed. The repeat must not double the rows either.
  const Json page = read(Json::array({nullptr, Json::array({"book.merged", "book.merged"}), Json::array(), nullptr, nullptr}),
                         empty["ok"]["cursor"], 100);
  const Json change = {{"kind", "event"}, {"operation", "book.merged"}, {"entityId", "k1"}, {"bookId", "k1"},
                       {"pluginId", nullptr}, {"detail", "book"}, {"eventId", "e1"}};
  Json second = change;
  // Both rows come from event e1 and differ only in the book, so an eventId does not identify a
  // row. The kept book k1 comes before the merged m1, and the array comparison below checks that
  // order.
  second["entityId"] = second["bookId"] = "m1";
  ASSERT_TRUE(page.contains("ok")) << page;
  EXPECT_EQ(page["ok"]["changes"], Json::array({change, second}));
  EXPECT_EQ(page["ok"]["hasMore"], false);

  // A restore renews the epoch: the cursor expires, a new one reads.
  const Json restored = Json::array({{{"id", "e2"}, {"type", "backup.restored"}, {"hlc", Json::array({1001, 0, "dev"})},
                                      {"payload", Json::object()}}});
  ASSERT_EQ(host.call("append_events", {{"events", restored}}), (Json{{"ok", nullptr}}));
  // Owner, selector and limit are all valid here, so the refusal can only come from the restore
  // event.
  EXPECT_EQ(read(merged, page["ok"]["cursor"], 1),
            error_reply("changes/cursor-expired", "Change history or cursor expired; capture a new baseline"));
  const Json reopened = host.call("capability_changes_open", {{"owner", "plugin:p"}, {"selector", merged}});
  ASSERT_TRUE(is_token(reopened)) << reopened;
  EXPECT_TRUE(read(merged, reopened["ok"], 1).contains("ok"));

  // The owner keeps its newest 256 cursors: with the read above and 254 opens the reopened one is the
  // oldest of them and still reads; that read makes one more and drops it. Another owner keeps its own.
  const Json other = host.call("capability_changes_open", {{"owner", "agent:x"}, {"selector", merged}});
  // The count is exact: the reopened cursor, the one from the read after it and these 254 make
  // 256. One more open would expire the reopened cursor too early.
  for (int i = 0; i < 254; ++i) host.call("capability_changes_open", {{"owner", "plugin:p"}, {"selector", merged}});
  EXPECT_TRUE(read(merged, reopened["ok"], 1).contains("ok"));
  // The same call that just succeeded now fails. Reading from a cursor does not renew its place:
  // the read added a 257th and the oldest went, which was the very one it had read from.
  EXPECT_EQ(read(merged, reopened["ok"], 1),
            error_reply("changes/cursor-expired", "Change history or cursor expired; capture a new baseline"));
  EXPECT_TRUE(read(merged, other["ok"], 1, "agent:x").contains("ok"));
}

}  // namespace
}  // namespace qm::commands
