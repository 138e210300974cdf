// The secret store's row reads on a real database: exact key matches, the two credential tables, the
// secret count and AI key names, the publication queue and the key prefix.
#include "secrets/secret_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "secrets/secret_keys.h"
#include "support/settings_test_db.h"

namespace qm::secrets {
namespace {

using testing_support::error_of;

class SecretQueries : public testing_support::SettingsDb {};

TEST_F(SecretQueries, SecretReadMatchesItsKeyExactly) {
  // The row's key carries the "quire-mark-secret:" prefix, while the query is given the bare name
  // and has to add it.
  put_raw("quire-mark-secret:ai-api-key", "sealed");
  EXPECT_EQ(query_secret_value_json(conn, "ai-api-key"), "sealed");
  EXPECT_EQ(query_secret_value_json(conn, "AI-API-KEY"), std::nullopt);
}

TEST_F(SecretQueries, CredentialTableIsOneOfTwo) {
  // The same key holds a different value in each table, so a read from the wrong one is noticed.
  put_raw("k", "local");
  put_synced("k", "roaming");
  EXPECT_EQ(query_synced_preference_json(conn, "app_kv", "k"), "local");
  EXPECT_EQ(query_synced_preference_json(conn, "synced_preferences", "k"), "roaming");
  EXPECT_EQ(query_synced_preference_json(conn, "synced_preferences", "missing"), std::nullopt);
  // SQL can't bind a table name as a parameter, so the name has to be compared with the two known
  // ones before it becomes part of a statement.
  const CommandError err = error_of([&] { query_synced_preference_json(conn, "app_kv; DROP TABLE app_kv", "k"); });
  EXPECT_EQ(err.code, "internal");
  EXPECT_EQ(err.message, "invalid credential table");
}

TEST_F(SecretQueries, SecretCountAndAiSecretNames) {
  EXPECT_EQ(query_secret_row_count(conn), 0);
  EXPECT_EQ(list_ai_secret_names(conn, false), std::vector<std::string>{});
  put_raw("quire-mark-secret:ai-api-key", "s");
  put_raw("quire-mark-secret:ai-api-key.openai", "s");
  put_raw("quire-mark-secret:local-api.connection", "s");
  // Neither this row nor the synced one below may be counted: one lacks the colon that ends the
  // prefix, the other is in the other table.
  put_raw("quire-mark-secretai-api-key", "no colon: no secret");
  put_synced("secret:ai-api-key.openai", "roaming");
  EXPECT_EQ(query_secret_row_count(conn), 3);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The names are sorted here because their order isn't part of what this test requires.
  EXPECT_EQ(sorted(list_ai_secret_names(conn, false)), (std::vector<std::string>{"ai-api-key", "ai-api-key.openai"}));
  // With true, the dotted name is left out although its row is still there.
  EXPECT_EQ(list_ai_secret_names(conn, true), std::vector<std::string>{"ai-api-key"});
}

TEST_F(SecretQueries, CredentialPublicationQueue) {
  EXPECT_FALSE(query_credential_publication_exists(conn, "s1"));
  queue_publication("s1");
  EXPECT_TRUE(query_credential_publication_exists(conn, "s1"));
  // A queued row without a source is a present row with no source, unlike a missing row.
  EXPECT_EQ(query_credential_publication_source(conn, "s1"), std::nullopt);
  conn.exec("UPDATE restored_credential_publications SET source_json = '{\"v\":1}' WHERE slot = 's1'");
  EXPECT_EQ(query_credential_publication_source(conn, "s1"), "{\"v\":1}");
  EXPECT_EQ(error_of([&] { query_credential_publication_source(conn, "nope"); }).message, "Query returned no rows");

  // "s1" would sort before "slot-000" and take the first place in the list, so the queue is
  // emptied first.
  conn.exec("DELETE FROM restored_credential_publications");
  // 150 slots go in from highest to lowest, so getting slot-000 first shows that the list is
  // sorted and not in insertion order. The zero padding makes text order equal number order, and
  // the list stops after 100, at slot-099.
  for (int i = 149; i >= 0; --i) {
    std::string n = std::to_string(i);
    queue_publication("slot-" + std::string(3 - n.size(), '0') + n);
  }
  const std::vector<std::string> slots = list_credential_publication_slots(conn);
  ASSERT_EQ(slots.size(), 100u);
  EXPECT_EQ(slots.front(), "slot-000");
  EXPECT_EQ(slots.back(), "slot-099");
}

TEST(SecretKeys, StripSecretKeyPrefix) {
  EXPECT_EQ(strip_secret_key_prefix("quire-mark-secret:openai"), "openai");
  // A key that is just the prefix gives an empty name, which is different from a key without the
  // prefix.
  EXPECT_EQ(strip_secret_key_prefix("quire-mark-secret:"), "");
  EXPECT_EQ(strip_secret_key_prefix("quire-mark-secret"), std::nullopt);
  EXPECT_EQ(strip_secret_key_prefix("quire-mark-general-settings"), std::nullopt);
}

}  // namespace
}  // namespace qm::secrets
