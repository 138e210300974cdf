/*
 * Checks the single-value lookups in the key-value table: exact key matching, exact value
 * comparison and the size query with its short-text shortcut. Rows are stored with put_raw and
 * read back through the query functions on the same connection. The value lookups answer a missing
 * key with an empty optional, while the size query fails with a database error.
 */
#include "settings/settings_queries.h"

#include <gtest/gtest.h>

#include <string>

#include "support/settings_test_db.h"

namespace qm::settings {
namespace {

using testing_support::error_of;

class SettingsQueries : public testing_support::SettingsDb {};

TEST_F(SettingsQueries, ValueReadsMatchKeysExactly) {
  put_raw("quire-mark-general-settings", "{\"g\":1}");
  put_raw("device:main-window-placement", "[]");
  put_raw("quire-mark-app-skin", "\"paper\"");
  put_raw("Quire-Mark-App-Settings", "{}");  // another letter case is another key
  EXPECT_EQ(query_general_settings_json(conn), "{\"g\":1}");
  EXPECT_EQ(query_window_placement_json(conn), "[]");
  EXPECT_EQ(query_app_kv_value_for_theme(conn, kAppSkinKey), "\"paper\"");
  // The only similar row differs in letter case, so both the theme lookup and the general lookup
  // must come back empty.
  EXPECT_EQ(query_app_kv_value_for_theme(conn, kAppSettingsKey), std::nullopt);
  EXPECT_EQ(query_app_kv_value(conn, "quire-mark-app-settings"), std::nullopt);
}

TEST_F(SettingsQueries, AcceptanceMarkerCountsOnlyAsExactlyTrue) {
  const std::string base = "quire-mark-backup-restore-accepted:";
  put_raw(base + "a", "true");
  put_raw(base + "b", "TRUE");
  put_raw(base + "c", "true ");
  // Comparing an optional with a text is false when the optional is empty, so an absent marker
  // counts as not accepted without a check of its own.
  const auto accepted = [&](const std::string& id) { return query_app_kv_value(conn, base + id) == "true"; };
  EXPECT_TRUE(accepted("a"));
  EXPECT_FALSE(accepted("b"));
  EXPECT_FALSE(accepted("c"));
  EXPECT_FALSE(accepted("absent"));
}

TEST_F(SettingsQueries, ValueSizeGivesTheTextOnlyUpToSixteenBytes) {
  put_raw("sixteen", "1234567890123456");
  put_raw("seventeen", "12345678901234567");
  put_raw("multibyte", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");  // 9 chars, 18 bytes
  // The limit is inclusive: 16 bytes still bring the text along, 17 bring the size alone.
  EXPECT_EQ(query_app_kv_value_size(conn, "sixteen"), (AppKvValueSize{16, "1234567890123456"}));
  EXPECT_EQ(query_app_kv_value_size(conn, "seventeen"), (AppKvValueSize{17, std::nullopt}));
  // The limit counts bytes, not characters: nine letters of two bytes each make 18, so the text is
  // left out although nine is below sixteen.
  EXPECT_EQ(query_app_kv_value_size(conn, "multibyte"), (AppKvValueSize{18, std::nullopt}));
  const CommandError err = error_of([&] { query_app_kv_value_size(conn, "missing"); });
  EXPECT_EQ(err.code, "db/error");
  EXPECT_EQ(err.message, "Query returned no rows");
}

}  // namespace
}  // namespace qm::settings
