/*
 * Checks the sealing of single credentials, the reading of their stored rows, and the list of
 * credential names gathered from a backup and a device. The put_ helpers write rows straight into
 * the three tables that hold names, and TwoDatabases pairs a source, the backup, with a target,
 * the device. A credential is sealed for one name under one key, and opening it needs both again.
 * Opening a bad envelope directly is an error, while reading a row turns a missing or wrong key
 * into a state.
 */
#include "restore/1_plan/credential_plan.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/base64.h"
#include "secrets/credential_publications.h"
#include "support/event_test_support.h"

namespace qm::restore {
namespace {

using testing_support::error_of;

// Each failed opening gives this same error, so the message does not say whether the name, the key
// or the envelope was wrong.
const CommandError kUnopenable("secrets/unavailable", "backup credential cannot be opened with its owning key");

// A key of 32 equal bytes, so that two fills give two different keys and the same fill gives the
// same key again.
std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

TEST(RoamingCredential, OpensOnlyWhatWasSealedForItsNameAndKey) {
  const auto key = key_of(7);
  const std::string envelope = secrets::seal_roaming_credential(key, "ai-api-key.openai", "sk-123");
  EXPECT_EQ(secrets::open_roaming_credential(key, "ai-api-key.openai", envelope), "sk-123");
  EXPECT_EQ(secrets::open_roaming_credential(key, "n", secrets::seal_roaming_credential(key, "n", "\xEF\xBB\xBFtext")), "text")
      << "one byte-order mark is dropped";
  // The damaged envelopes are made from the good one: one has only its first byte changed, the
  // other is cut to its first 40 bytes. Each therefore fails for the rule it is listed under.
  std::vector<std::uint8_t> bytes = *base64_decode(envelope);
  std::vector<std::uint8_t> version_two = bytes;
  version_two[0] = 2;
  const std::vector<std::uint8_t> forty(bytes.begin(), bytes.begin() + 40);
  struct Case {
    const char* rule;
    std::string name;
    std::string envelope;
    std::array<std::uint8_t, 32> key;
  } cases[] = {
      {"opened under another name", "ai-api-key.other", envelope, key},
      {"opened with another key", "ai-api-key.openai", envelope, key_of(8)},
      {"a 40-byte envelope", "ai-api-key.openai", base64_encode(forty), key},
      {"version byte 2", "ai-api-key.openai", base64_encode(version_two), key},
      {"not Base64", "ai-api-key.openai", "%%%", key},
      {"a plaintext that is not UTF-8", "n", secrets::seal_roaming_credential(key, "n", "\xff\xfe"), key},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { secrets::open_roaming_credential(c.key, c.name, c.envelope); }), kUnopenable) << c.rule;
  }
  // The table's keys are arrays of exactly 32 bytes, so a key of 31 bytes has to be tried apart
  // from it, as a shortened span.
  EXPECT_EQ(error_of([&] { secrets::open_roaming_credential(std::span(key).first(31), "ai-api-key.openai", envelope); }),
            kUnopenable);
}

struct TwoDatabases {
  events::testing::EventDatabase source;
  events::testing::EventDatabase target;
  // Reads both databases anew on each call, so a test can add a row and ask again.
  std::vector<std::string> catalog() { return read_backup_credential_catalog(source.conn, target.conn, {}); }
};

// Stores a device-local secret. Its name sits behind a prefix in the general key-value table, and
// the value is a mere filler, since these tests look at names only.
void put_secret(sql::Connection& conn, std::string_view name) {
  sql::Statement st = conn.prepare("INSERT INTO app_kv(key,value_json,updated_at) VALUES (?1,'\"x\"','t')");
  st.bind(1, "quire-mark-secret:" + std::string(name));
  st.run();
}
// Stores a roaming credential. The value goes in as it is given, so a test can store JSON null, a
// wrong shape or text that is not JSON at all.
void put_roaming(sql::Connection& conn, std::string_view name, std::string_view value_json) {
  sql::Statement st = conn.prepare("INSERT INTO synced_preferences(key,value_json,updated_at) VALUES (?1,?2,'t')");
  st.bind(1, "secret:" + std::string(name));
  st.bind(2, value_json);
  st.run();
}
// Queues a credential for publication; the slot is the bare name, without a prefix.
void put_publication(sql::Connection& conn, std::string_view slot) {
  sql::Statement st = conn.prepare("INSERT INTO restored_credential_publications(slot,created_at) VALUES (?1,'t')");
  st.bind(1, slot);
  st.run();
}

// The name ai-api-key.b is a local secret in the backup and a roaming one on the device, yet it is
// listed once. The local sync.master-key is left out without an error, and the result is in name
// order.
TEST(CredentialCatalog, NamesOfBothSidesOnceEachWithoutSyncIdentities) {
  TwoDatabases d;
  put_secret(d.source.conn, "sync.master-key");
  put_secret(d.source.conn, "local-api.connection");
  put_secret(d.source.conn, "ai-api-key.b");
  put_roaming(d.target.conn, "ai-api-key.b", "null");
  put_publication(d.target.conn, "ai-api-key.a");
  EXPECT_EQ(d.catalog(), (std::vector<std::string>{"ai-api-key.a", "ai-api-key.b", "local-api.connection"}));
}

// The same name can be fine in one table and refused in another: a local sync identity is skipped
// and a local API connection is listed, but neither may be a roaming credential.
TEST(CredentialCatalog, RefusesWhatCannotRoam) {
  struct Case {
    const char* rule;
    std::function<void(sql::Connection&)> put;
    CommandError error;
  } cases[] = {
      {"a roaming sync identity", [](sql::Connection& c) { put_roaming(c, "sync.x", "null"); },
       CommandError("backup/incomplete", "sync identities cannot be roaming credentials")},
      {"a queued sync identity", [](sql::Connection& c) { put_publication(c, "sync.master-key"); },
       CommandError("backup/incomplete", "sync identities cannot be roaming credentials")},
      {"a roaming local API connection", [](sql::Connection& c) { put_roaming(c, "local-api.connection", "null"); },
       CommandError("backup/incomplete", "unsupported roaming credential contract")},
      {"an empty local name", [](sql::Connection& c) { put_secret(c, ""); },
       CommandError("backup/incomplete", "invalid credential slot")},
      {"a name over 4096 bytes", [](sql::Connection& c) { put_secret(c, std::string(4097, 'n')); },
       CommandError("backup/incomplete", "invalid credential slot")},
  };
  for (const Case& c : cases) {
    for (const bool in_source : {true, false}) {
      // A new pair for each round, so that the error can only come from the one row just put in.
      TwoDatabases d;
      c.put(in_source ? d.source.conn : d.target.conn);
      EXPECT_EQ(error_of([&] { d.catalog(); }), c.error) << c.rule << (in_source ? " in the backup" : " on the device");
    }
  }
}

TEST(RoamingCredential, StatesOfARow) {
  events::testing::EventDatabase d;
  const auto key = key_of(3);
  // The row is a JSON object with the envelope under "sealed". Base64 has no character that JSON
  // must escape, so it can be pasted in as text.
  put_roaming(d.conn, "ai-api-key.v", "{\"sealed\":\"" + secrets::seal_roaming_credential(key, "ai-api-key.v", "sk") + "\"}");
  put_roaming(d.conn, "ai-api-key.d", "null");
  put_roaming(d.conn, "ai-api-key.bad", "{\"sealed\":1}");
  put_roaming(d.conn, "ai-api-key.text", "not json");
  const std::span<const std::uint8_t> k(key);
  const RoamingCredential value = read_roaming_credential(d.conn, k, "ai-api-key.v");
  EXPECT_EQ(value.state, RoamingValueState::value);
  EXPECT_EQ(value.plaintext->text, "sk");
  // No key and a wrong key both leave the value locked. Here a wrong key is not an error, unlike
  // in open_roaming_credential.
  EXPECT_EQ(read_roaming_credential(d.conn, std::nullopt, "ai-api-key.v").state, RoamingValueState::locked);
  const auto other = key_of(4);
  EXPECT_EQ(read_roaming_credential(d.conn, std::span<const std::uint8_t>(other), "ai-api-key.v").state,
            RoamingValueState::locked);
  // A row holding JSON null records a deletion, which is kept apart from having no row at all.
  EXPECT_EQ(read_roaming_credential(d.conn, k, "ai-api-key.d").state, RoamingValueState::deleted);
  EXPECT_EQ(read_roaming_credential(d.conn, k, "ai-api-key.none").state, RoamingValueState::absent);
  // Text that parses but has the wrong shape gets another message than text that does not parse.
  EXPECT_EQ(error_of([&] { read_roaming_credential(d.conn, k, "ai-api-key.bad"); }),
            CommandError("backup/incomplete", "invalid roaming credential envelope"));
  EXPECT_EQ(error_of([&] { read_roaming_credential(d.conn, k, "ai-api-key.text"); }),
            CommandError("backup/incomplete", "invalid roaming credential JSON"));
}

}  // namespace
}  // namespace qm::restore

namespace qm::restore {
namespace {

TEST(CredentialCatalog, IsBoundedInNames) {
  TwoDatabases d;
  // 100,000 names in the backup, the last of them again on the device: still within the bound.
  d.source.conn.exec(
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 100000) "
      "INSERT INTO app_kv(key,value_json,updated_at) SELECT printf('quire-mark-secret:n%06d', i), '\"x\"', 't' FROM s");
  // The pattern n%06d gives n100000 for the last row, so this name is already in the backup.
  // Counting rows instead of distinct names would make 100,001 and fail.
  put_secret(d.target.conn, "n100000");
  EXPECT_EQ(d.catalog().size(), 100'000u);
  put_secret(d.target.conn, "n100001");
  EXPECT_EQ(error_of([&] { d.catalog(); }), CommandError("backup/incomplete", "credential catalog exceeds limit"));
}

TEST(RoamingCredential, AStoredTextOver64MiBIsRefused) {
  events::testing::EventDatabase d;
  // 67,108,865 is 64 * 1024 * 1024 + 1. SQLite's printf repeats the character that many times, so
  // the long text is made inside the database.
  d.conn.exec("INSERT INTO synced_preferences(key,value_json,updated_at) VALUES "
              "('secret:ai-api-key.big', printf('%.*c', 67108865, 'x'), 't')");
  // The text is not JSON and no key is given, but neither the JSON error nor the locked state
  // comes back: the length is judged first.
  EXPECT_EQ(error_of([&] { read_roaming_credential(d.conn, std::nullopt, "ai-api-key.big"); }), kUnopenable);
}

}  // namespace
}  // namespace qm::restore
