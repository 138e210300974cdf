// The sync bookkeeping commands through `quiremark --headless` over its real database: the profile and
// its touch, account adoption, the event outbox and its marking with the pair decoding, the blob outcomes
// with the foreign key, the participation of blob kinds, and the book backlog. Rows the commands never
// write (books, blob sizes, old update times) are put into the program's database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/sqlite.h"
#include "support/headless_peer.h"
#include "support/shell_test_support.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::ok_reply;

// Adds helpers to the headless peer fixture, which brings host, exec and open_database. append,
// put and outbox_keys go through commands as the page does; text reads the tables directly, for
// state no reply shows.
struct SyncHeadless : shell::testing::HeadlessPeerTest {
  std::string text(const std::string& sql) {
    auto conn = open_database();
    auto st = conn.prepare(sql);
    return st.step() ? std::string(st.column_text(0)) : "<none>";
  }
  // Appends one event. Counter and device are fixed, so wall alone tells the stamps of a test's
  // events apart: give each event its own.
  void append(const std::string& id, std::int64_t wall) {
    const Json events = Json::array({{{"id", id}, {"type", "test.unprojected"}, {"hlc", Json::array({wall, 0, "dev"})},
                                      {"payload", Json::object()}}});
    // An ASSERT needs a function returning void, and on failure it leaves this helper, not the
    // test that called it.
    ASSERT_EQ(host.call("append_events", {{"events", events}}), ok_reply(nullptr));
  }
  // Stores the same three bytes under any key, so a blob's byteSize is 3 until a test changes its
  // row.
  void put(const std::string& key, std::string_view mime = "application/octet-stream") {
    const Json reply = host.call_raw("put_blob", {{"x-blob-key", key}, {"x-blob-mime", mime}}, {1, 2, 3});
    ASSERT_EQ(reply["ok"]["byteSize"], 3) << reply;
  }
  // Keeps the order of the reply, which the tests compare too. The limit of -1 asks for the whole
  // outbox, where 0 would answer nothing.
  Json outbox_keys() {
    Json keys = Json::array();
    const Json reply = host.call("sync_outbox_blobs", {{"limit", -1}});
    EXPECT_TRUE(reply.contains("ok")) << reply;
    for (const auto& b : reply["ok"]) keys.push_back(b["key"]);
    return keys;
  }
};

// Follows one profile from its defaults through three account changes; later steps rest on the
// account, cursor and event left by earlier ones.
TEST_F(SyncHeadless, ProfileTouchAndAdoption) {
  const Json defaults = {{"syncEnabled", false}, {"remoteAccountId", nullptr}, {"encryptionKeyRef", nullptr},
                         {"lastPushAt", nullptr}, {"lastPullAt", nullptr}};
  EXPECT_EQ(host.call("sync_profile_get"), ok_reply(defaults));
  EXPECT_EQ(host.call("sync_profile_touch", {{"field", "push"}}), ok_reply(nullptr));
  // The touch was accepted, yet a profile never set still reads as the defaults, lastPushAt null
  // included.
  EXPECT_EQ(host.call("sync_profile_get"), ok_reply(defaults));
  // Field names match exactly: another case, the column's name and the empty string are all
  // refused, and the message repeats what was sent.
  for (const char* field : {"Push", "last_push_at", ""}) {
    EXPECT_EQ(host.call("sync_profile_touch", {{"field", field}}),
              error_reply("internal", std::string("sync_profile_touch: unknown field `") + field + "`"));
  }
  EXPECT_EQ(host.call("sync_profile_set", {{"profile", {{"syncEnabled", true}, {"remoteAccountId", "r"}}}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("sync_profile_get")["ok"]["remoteAccountId"], "r");
  // The call above could leave out encryptionKeyRef, but an empty profile is refused. The error is
  // a plain string, the form of an argument that failed to decode, not an object with code and
  // message.
  EXPECT_TRUE(host.call("sync_profile_set", {{"profile", Json::object()}})["error"].is_string());

  // The event and the cursor must exist before the adoption, or there would be nothing to see it
  // reset.
  append("e1", 1000);
  EXPECT_EQ(host.call("sync_cursor_set", {{"cursor", {{"feedName", "events"}, {"remoteCursor", "17"}}}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("sync_cursor_get", {{"feed", "events"}}),
            ok_reply({{"feedName", "events"}, {"remoteCursor", "17"}, {"hlc", nullptr}}));
  EXPECT_EQ(host.call("sync_cursor_get", {{"feed", "Events"}}), ok_reply(nullptr));
  // True means the account changed, here from "r" to "acct". The cursor belonged to the old
  // account and goes; e1 leaves the outbox count and becomes unverified, since the new account may
  // or may not hold it.
  EXPECT_EQ(host.call("sync_adopt_account", {{"accountId", "acct"}}), ok_reply(true));
  EXPECT_EQ(host.call("sync_cursor_get", {{"feed", "events"}}), ok_reply(nullptr));
  EXPECT_EQ(host.call("sync_outbox_counts"),
            ok_reply({{"events", 0}, {"blobs", 0}, {"unverifiedEvents", 1}, {"unverifiedBlobs", 0}}));
  EXPECT_EQ(host.call("sync_unverified_events", {{"limit", 10}}), ok_reply(Json::array({"e1"})));

  // A new cursor and the profile's stamp are the witnesses that adopting the same account again
  // answers false and touches neither.
  EXPECT_EQ(host.call("sync_cursor_set", {{"cursor", {{"feedName", "events"}, {"remoteCursor", "18"}}}}), ok_reply(nullptr));
  const std::string stamped = text("SELECT updated_at FROM sync_profile");
  EXPECT_EQ(host.call("sync_adopt_account", {{"accountId", "acct"}}), ok_reply(false));
  EXPECT_EQ(text("SELECT updated_at FROM sync_profile"), stamped);
  EXPECT_EQ(host.call("sync_cursor_get", {{"feed", "events"}})["ok"]["remoteCursor"], "18");
  // Account ids are case-sensitive, so this is another account and adoption answers true again.
  EXPECT_EQ(host.call("sync_adopt_account", {{"accountId", "Acct"}}), ok_reply(true));
  EXPECT_TRUE(host.call("sync_adopt_account", {{"accountId", nullptr}})["error"].is_string());

  // A known pair is the event's id and its remote id. It settles e1, so the next call finds no
  // unverified event to move and answers 0.
  EXPECT_EQ(host.call("sync_resolve_events", {{"known", Json::array({Json::array({"e1", 4})})}, {"missing", Json::array()}}),
            ok_reply(nullptr));
  EXPECT_EQ(host.call("sync_assume_events_missing"), ok_reply(0));
  // Joining the columns checks both at once: "synced" and 4 give "synced4", while a NULL in either
  // would make the whole result NULL.
  EXPECT_EQ(text("SELECT push_state || remote_id FROM event_sync_state"), "synced4");
}

TEST_F(SyncHeadless, EventOutboxAndItsMarking) {
  append("old", 1000);
  append("new", 2000);
  EXPECT_EQ(host.call("sync_mark_events_failed", {{"eventIds", Json::array({"old"})}, {"error", "offline"}}), ok_reply(nullptr));
  // Text that is not JSON can get into the row only from outside the commands. The outbox must
  // still answer the event, with a null payload, and not fail the whole page.
  exec("UPDATE domain_events SET payload_json = 'oops' WHERE id = 'new'");
  EXPECT_EQ(host.call("sync_outbox_events", {{"limit", 0}}), ok_reply(Json::array()));
  const Json page = host.call("sync_outbox_events", {{"limit", -1}});
  ASSERT_EQ(page["ok"].size(), 2u) << page;
  // A failed push keeps the event in the outbox, and "old" at wall 1000 still precedes "new" at
  // 2000.
  EXPECT_EQ(page["ok"][0]["id"], "old");
  EXPECT_EQ(page["ok"][1]["payload"], nullptr);
  // The stamp was appended as an array of three and comes back as an object with named fields.
  EXPECT_EQ(page["ok"][1]["hlc"], (Json{{"wallMs", 2000}, {"counter", 0}, {"deviceId", "dev"}}));

  // One event assigned twice in a call keeps the last pair: 3 is written over by -5, which also
  // shows that negative remote ids are accepted.
  EXPECT_EQ(host.call("sync_mark_events_pushed",
                      {{"assigned", Json::array({Json::array({"old", 3}), Json::array({"old", -5})})}}),
            ok_reply(nullptr));
  EXPECT_EQ(text("SELECT remote_id FROM event_sync_state WHERE event_id = 'old'"), "-5");
  const std::string refused = "invalid args `assigned` for command `sync_mark_events_pushed`: ";
  // In turn: 2^63, one more than a signed 64-bit integer holds; a float, though its value is
  // whole; an object in place of a pair; and a pair without its second half. The sum is unsigned,
  // so it does not overflow here.
  for (const Json& bad : {Json::array({Json::array({"old", 9223372036854775807ULL + 1})}),
                          Json::array({Json::array({"old", 5.0})}), Json::array({{{"id", "old"}}}),
                          Json::array({Json::array({"old"})})}) {
    const Json reply = host.call("sync_mark_events_pushed", {{"assigned", bad}});
    ASSERT_TRUE(reply["error"].is_string()) << reply;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(refused)) << reply;
  }
  EXPECT_EQ(text("SELECT remote_id FROM event_sync_state WHERE event_id = 'old'"), "-5");
}

TEST_F(SyncHeadless, BlobOutcomesParticipationAndBacklog) {
  for (const char* key : {"font:f", "booktext:t", "snapshot:v1", "bookfile:b1", "cover:c1"}) put(key);
  // Private asset bytes are written only by the asset store, never by put_blob.
  exec("INSERT INTO blob_objects (key, kind, byte_size, sha256, storage_uri, sync_required, created_at) VALUES "
       "('pluginasset:p', 'plugin_asset', 3, 'x', 'blobs/pluginasset%3Ap', 0, 'now')");
  // These four kinds do not travel. Marking them failed is accepted, but none of them appears in
  // the outbox below.
  EXPECT_EQ(host.call("sync_mark_blobs_failed",
                      {{"keys", Json::array({"font:f", "booktext:t", "snapshot:v1", "pluginasset:p"})}, {"error", "x"}}),
            ok_reply(nullptr));
  // The book's row now has by far the oldest update time, yet cover:c1 is expected first: the
  // outbox does not go by the oldest change.
  exec("UPDATE blob_sync_state SET updated_at = '2000-01-01T00:00:00.000Z' WHERE blob_key = 'bookfile:b1'");
  EXPECT_EQ(host.call("sync_mark_blobs_failed", {{"keys", Json::array({"cover:c1"})}, {"error", "503"}}), ok_reply(nullptr));
  EXPECT_EQ(outbox_keys(), Json::array({"cover:c1", "bookfile:b1"}));

  // The second key has no blob row and breaks the foreign key. The cover, listed before it, must
  // keep its "failed" state, so a call marks all its keys or none.
  EXPECT_EQ(host.call("sync_mark_blobs_pushed", {{"keys", Json::array({"cover:c1", "bookfile:none"})}}),
            error_reply("db/error", "FOREIGN KEY constraint failed"));
  EXPECT_EQ(text("SELECT push_state FROM blob_sync_state WHERE blob_key = 'cover:c1'"), "failed");
  // The quota list matches the error text exactly: "Sync/Quota" rejects the blob but does not list
  // it. The second rejection replaces the text, and then the cover is listed.
  EXPECT_EQ(host.call("sync_mark_blobs_rejected", {{"keys", Json::array({"cover:c1"})}, {"error", "Sync/Quota"}}),
            ok_reply(nullptr));
  EXPECT_EQ(host.call("sync_quota_rejected_blobs"), ok_reply(Json::array()));
  EXPECT_EQ(host.call("sync_mark_blobs_rejected", {{"keys", Json::array({"cover:c1"})}, {"error", "sync/quota"}}),
            ok_reply(nullptr));
  EXPECT_EQ(host.call("sync_quota_rejected_blobs"),
            ok_reply(Json::array({{{"key", "cover:c1"}, {"byteSize", 3}, {"mimeType", "application/octet-stream"}}})));
  EXPECT_EQ(host.call("sync_requeue_blobs", {{"keys", Json::array({"cover:c1"})}}), ok_reply(nullptr));
  EXPECT_EQ(outbox_keys(), Json::array({"cover:c1", "bookfile:b1"}));
  EXPECT_TRUE(host.call("sync_mark_blobs_failed", {{"keys", Json::array({"cover:c1"})}, {"error", nullptr}})["error"].is_string());

  for (const char* key : {"bookfile:small", "bookfile:mid", "bookfile:big"}) put(key, "application/epub+zip");
  // The sizes are written into the blob rows, sparing the test real files of up to 900 MB. Each
  // book's own file_size stays 1, so the backlog's byteSize can be seen to come from the blob.
  exec("INSERT INTO books (id, title, author, format, file_name, file_size, created_at, updated_at) VALUES "
       "('small', 'Small', 'a', 'epub', 'f', 1, 't', 't'), ('mid', 'Mid', 'a', 'epub', 'f', 1, 't', 't'), "
       "('big', 'Big', 'a', 'epub', 'f', 1, 't', 't');"
       "UPDATE blob_objects SET byte_size = 1000000 WHERE key = 'bookfile:small';"
       "UPDATE blob_objects SET byte_size = 500000000 WHERE key = 'bookfile:mid';"
       "UPDATE blob_objects SET byte_size = 900000000 WHERE key = 'bookfile:big';");
  EXPECT_EQ(host.call("sync_mark_blobs_rejected", {{"keys", Json::array({"bookfile:small"})}, {"error", "sync/quota"}}),
            ok_reply(nullptr));
  EXPECT_EQ(host.call("sync_mark_blobs_failed", {{"keys", Json::array({"bookfile:mid"})}, {"error", "e"}}), ok_reply(nullptr));
  const Json backlog = host.call("sync_book_backlog");  // bookfile:b1 has no book row
  // One book in each state: rejected, failed and pending. The order small, mid, big follows the
  // sizes and not the titles, where Big would lead.
  EXPECT_EQ(backlog, ok_reply(Json::array({{{"bookId", "small"}, {"title", "Small"}, {"byteSize", 1000000}, {"pushState", "rejected"},
                                      {"lastError", "sync/quota"}, {"localBytes", true}},
                                     {{"bookId", "mid"}, {"title", "Mid"}, {"byteSize", 500000000}, {"pushState", "failed"},
                                      {"lastError", "e"}, {"localBytes", true}},
                                     {{"bookId", "big"}, {"title", "Big"}, {"byteSize", 900000000}, {"pushState", "pending"},
                                      {"lastError", nullptr}, {"localBytes", true}}})));

  EXPECT_EQ(host.call("sync_adopt_account", {{"accountId", "acct"}}), ok_reply(true));
  EXPECT_EQ(host.call("sync_outbox_blobs", {{"limit", -1}}), ok_reply(Json::array()));
  // The cover and four book files. The font, book text, snapshot and plugin asset are not listed.
  EXPECT_EQ(host.call("sync_unverified_blobs", {{"limit", -1}})["ok"].size(), 5u);
  // The cover is named both present and absent, and present wins: it is no longer among the 8
  // moved next (nine blobs less this one), nor among the 4 book files then in the outbox.
  EXPECT_EQ(host.call("sync_resolve_blobs", {{"present", Json::array({"cover:c1"})}, {"absent", Json::array({"cover:c1"})}}),
            ok_reply(nullptr));
  EXPECT_EQ(host.call("sync_assume_blobs_missing"), ok_reply(8));  // the four that never travel move too
  EXPECT_EQ(host.call("sync_outbox_counts"),
            ok_reply({{"events", 0}, {"blobs", 4}, {"unverifiedEvents", 0}, {"unverifiedBlobs", 0}}));
}

}  // namespace
}  // namespace qm::commands
