#include "settings/settings_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/settings_test_db.h"

namespace qm::settings {
namespace {

using testing_support::error_of;

class SettingsQueries : public testing_support::SettingsDb {};

TEST_F(SettingsQueries, ValueReadsMatchKeysExactly) {
  put_raw("quire-mark-general-settings", "{\"g\":1}");
  put_raw("device:main-window-placement", "[]");
  put_raw("quire-mark-app-skin", "\"paper\"");
  put_raw("quire-mark-secret:ai-api-key", "sealed");
  put_raw("Quire-Mark-App-Settings", "{}");  // another letter case is another key
  EXPECT_EQ(query_general_settings_json(conn), "{\"g\":1}");
  EXPECT_EQ(query_window_placement_json(conn), "[]");
  EXPECT_EQ(query_app_kv_value_for_theme(conn, kAppSkinKey), "\"paper\"");
  EXPECT_EQ(query_app_kv_value_for_theme(conn, kAppSettingsKey), std::nullopt);
  EXPECT_EQ(query_app_kv_value(conn, "quire-mark-app-settings"), std::nullopt);
  EXPECT_EQ(query_secret_value_json(conn, "ai-api-key"), "sealed");
  EXPECT_EQ(query_secret_value_json(conn, "AI-API-KEY"), std::nullopt);
}

TEST_F(SettingsQueries, AcceptanceMarkerCountsOnlyAsExactlyTrue) {
  const std::string base = "quire-mark-backup-restore-accepted:";
  put_raw(base + "a", "true");
  put_raw(base + "b", "TRUE");
  put_raw(base + "c", "true ");
  const auto accepted = [&](const std::string& id) { return query_app_kv_value(conn, base + id) == "true"; };
  EXPECT_TRUE(accepted("a"));
  EXPECT_FALSE(accepted("b"));
  EXPECT_FALSE(accepted("c"));
  EXPECT_FALSE(accepted("absent"));
}

TEST_F(SettingsQueries, CredentialTableIsOneOfTwo) {
  put_raw("k", "local");
  put_synced("k", "roaming");
  EXPECT_EQ(query_synced_preference_json(conn, "app_kv", "k"), "local");
  EXPECT_EQ(query_synced_preference_json(conn, "synced_preferences", "k"), "roaming");
  EXPECT_EQ(query_synced_preference_json(conn, "synced_preferences", "missing"), std::nullopt);
  const CommandError err = error_of([&] { query_synced_preference_json(conn, "app_kv; DROP TABLE app_kv", "k"); });
  EXPECT_EQ(err.code, "internal");
  EXPECT_EQ(err.message, "invalid credential table");
}

TEST_F(SettingsQueries, ValueSizeGivesTheTextOnlyUpToSixteenBytes) {
  put_raw("sixteen", "1234567890123456");
  put_raw("seventeen", "12345678901234567");
  put_raw("multibyte", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");  // 9 chars, 18 bytes
  EXPECT_EQ(query_app_kv_value_size(conn, "sixteen"), (AppKvValueSize{16, "1234567890123456"}));
  EXPECT_EQ(query_app_kv_value_size(conn, "seventeen"), (AppKvValueSize{17, std::nullopt}));
  EXPECT_EQ(query_app_kv_value_size(conn, "multibyte"), (AppKvValueSize{18, std::nullopt}));
  const CommandError err = error_of([&] { query_app_kv_value_size(conn, "missing"); });
  EXPECT_EQ(err.code, "db/error");
  EXPECT_EQ(err.message, "Query returned no rows");
}

TEST_F(SettingsQueries, SecretCountAndAiSecretNames) {
  EXPECT_EQ(query_secret_row_count(conn), 0);
  EXPECT_EQ(list_ai_secret_names(conn, false), std::vector<std::string>{});
  put_raw("quire-mark-secret:ai-api-key", "s");
  put_raw("quire-mark-secret:ai-api-key.openai", "s");
  put_raw("quire-mark-secret:local-api.connection", "s");
  put_raw("quire-mark-secretai-api-key", "no colon: no secret");
  put_synced("secret:ai-api-key.openai", "roaming");
  EXPECT_EQ(query_secret_row_count(conn), 3);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(list_ai_secret_names(conn, false)), (std::vector<std::string>{"ai-api-key", "ai-api-key.openai"}));
  EXPECT_EQ(list_ai_secret_names(conn, true), std::vector<std::string>{"ai-api-key"});
}

TEST_F(SettingsQueries, CredentialPublicationQueue) {
  EXPECT_FALSE(query_credential_publication_exists(conn, "s1"));
  queue_publication("s1");
  EXPECT_TRUE(query_credential_publication_exists(conn, "s1"));
  // A queued row without a source is a present row with no source, unlike a missing row.
  EXPECT_EQ(query_credential_publication_source(conn, "s1"), std::nullopt);
  conn.exec("UPDATE restored_credential_publications SET source_json = '{\"v\":1}' WHERE slot = 's1'");
  EXPECT_EQ(query_credential_publication_source(conn, "s1"), "{\"v\":1}");
  EXPECT_EQ(error_of([&] { query_credential_publication_source(conn, "nope"); }).message, "Query returned no rows");

  conn.exec("DELETE FROM restored_credential_publications");
  for (int i = 149; i >= 0; --i) {
    std::string n = std::to_string(i);
    queue_publication("slot-" + std::string(3 - n.size(), '0') + n);
  }
  const std::vector<std::string> slots = list_credential_publication_slots(conn);
  ASSERT_EQ(slots.size(), 100u);
  EXPECT_EQ(slots.front(), "slot-000");
  EXPECT_EQ(slots.back(), "slot-099");
}

}  // namespace
}  // namespace qm::settings