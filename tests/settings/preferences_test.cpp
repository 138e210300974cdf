/*
 * Checks how synced preference rows are read from a test database and how the resulting list is
 * written as JSON. Rows go in through the fixture's helpers or plain SQL, load_synced_preferences
 * turns them into entries, and encode_preference_entries_json writes those out. Reading decides
 * order, hiding and failure; encoding only has to quote what it is given.
 */
#include "settings/preferences.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/settings_test_db.h"

namespace qm::settings {
namespace {

using testing_support::error_of;
using Entries = std::vector<PreferenceEntry>;

class SyncedPreferences : public testing_support::SettingsDb {};

TEST_F(SyncedPreferences, EmptyTableAnswersAnEmptyList) {
  EXPECT_EQ(load_synced_preferences(conn), Entries{});
  EXPECT_EQ(encode_preference_entries_json(load_synced_preferences(conn)), "[]");
}

TEST_F(SyncedPreferences, RowsComeInAscendingByteOrderOfTheirKeys) {
  // Inserted out of order on purpose. The first bytes decide: B is 0x42, _ is 0x5f, a is 0x61, b
  // is 0x62 and the two-byte letter starts with 0xc3. A collation that ignores case would put B
  // beside b.
  for (const char* key : {"b", "\xc3\xa9", "a", "B", "a\x7f", "_"}) put_synced(key, "1");
  std::vector<std::string> keys;
  for (const PreferenceEntry& e : load_synced_preferences(conn)) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "_", "a", "a\x7f", "b", "\xc3\xa9"}));
}

TEST_F(SyncedPreferences, QueuedRestoredCredentialHidesOnlyItsOwnRoamingCopy) {
  put_synced("secret:S", "\"sealed-s\"");
  put_synced("secret:T", "\"sealed-t\"");
  put_synced("S", "\"plain key equal to the slot\"");
  put_synced("secret_S", "\"same slot text, other prefix\"");
  put_synced("secret:SS", "\"longer slot\"");
  queue_publication("S");
  queue_publication("U");  // no roaming copy of U: hides nothing
  // Only secret:S is gone. Matching by prefix would also lose secret:SS, and matching the bare
  // slot would lose S. The colon (0x3a) sorts before the underscore (0x5f), so secret_S comes
  // last.
  EXPECT_EQ(load_synced_preferences(conn), (Entries{
                                               {"S", "\"plain key equal to the slot\""},
                                               {"secret:SS", "\"longer slot\""},
                                               {"secret:T", "\"sealed-t\""},
                                               {"secret_S", "\"same slot text, other prefix\""},
                                           }));
}

TEST_F(SyncedPreferences, ValuesAreAnsweredAsStoredTextsAndWrittenAsStrings) {
  put_synced("broken", "{not json");
  put_synced("theme", "{\"mode\":\"dark\",\"n\":1.50}");
  const Entries entries = load_synced_preferences(conn);
  // Values are not parsed on the way: the malformed text survives, and 1.50 keeps its final zero,
  // which a parse and rewrite as a number could drop.
  EXPECT_EQ(entries, (Entries{{"broken", "{not json"}, {"theme", "{\"mode\":\"dark\",\"n\":1.50}"}}));
  EXPECT_EQ(encode_preference_entries_json(entries),
            R"([{"key":"broken","valueJson":"{not json"},{"key":"theme","valueJson":"{\"mode\":\"dark\",\"n\":1.50}"}])");
}

TEST_F(SyncedPreferences, AValueThatIsNotTextEndsTheReadWithNoPartialList) {
  put_synced("a", "1");
  // The good row a sorts before b, so it is read first; the error must still replace the whole
  // list.
  conn.exec("INSERT INTO synced_preferences VALUES ('b', x'00ff', 'now')");
  const CommandError err = error_of([&] { load_synced_preferences(conn); });
  EXPECT_EQ(err.code, "db/error");
  EXPECT_EQ(err.message, "Invalid column type Blob at index: 1, name: value_json");
}

}  // namespace
}  // namespace qm::settings
