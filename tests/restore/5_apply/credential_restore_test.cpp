// The credential half of a restore's apply over real libraries: the choices must name exactly the
// catalog read now, each chosen value is read from its side and sealed under the library's key (one new
// key when it has none), and AI API keys are marked and queued for publication.
#include <gtest/gtest.h>

#include "restore/5_apply/credential_restore.h"
#include "restore/4_programs/program_staging_fixture.h"
#include "secrets/credential_publications.h"
#include "secrets/prepared_keys.h"
#include "secrets/sealed_secret.h"
#include "support/test_support.h"

namespace qm::restore {
namespace {

using testing::ProgramStageFixture;

// Every test builds its library state first, then a plan, and then calls prepare, which runs the
// credential step on the live connection. One plan can serve several prepare calls, as the tests
// that try different choices against the same plan show.
struct CredentialRestoreTest : ProgramStageFixture {
  PreparedCredentialRestore prepare(PlannedRestore& plan, const CredentialChoices& choices) {
    return live([&](sql::Connection& conn) { return restore_backup_credentials(plan, conn, live_dir, choices, {}); });
  }
  // Sealed text is checked by opening it under a given key and comparing the plain text. A match
  // therefore shows both that the right value was chosen and that it was sealed under that key.
  static std::string open_with(const secrets::SecretCipher& key, const std::string& sealed) {
    return secrets::open_sealed_secret(key, secrets::parse_sealed_secret(sealed));
  }
};

TEST_F(CredentialRestoreTest, ChoicesMustCoverTheCatalogReadNow) {
  const auto plan = build_plan();
  // Nothing has been stored yet, so the catalog is empty and an empty set of choices covers it
  // exactly. The call succeeds with no credentials, while one surplus name on the same plan is
  // refused.
  EXPECT_TRUE(prepare(*plan, {}).credentials.empty());
  testing_support::expect_error([&] { (void)prepare(*plan, {{"ai-api-key.openai", CredentialChoice::source_local}}); },
                             "backup/incomplete", "credential choices must cover the exact inspected catalog");

  // These two secrets change the backup's catalog, so a second plan is built from it instead of
  // reusing the first.
  local_secret(source(), source_dir, "ai-api-key.openai", "sk-source");
  local_secret(source(), source_dir, "local-api.connection", "conn");
  const auto two = build_plan();
  // The catalog holds two names. The first set leaves one out, the second names both plus a third,
  // and the last has the right count of two but one wrong name, so comparing sizes alone would let
  // it through.
  for (const CredentialChoices& choices : std::vector<CredentialChoices>{
           {{"ai-api-key.openai", CredentialChoice::source_local}},
           {{"ai-api-key.openai", CredentialChoice::source_local},
            {"local-api.connection", CredentialChoice::source_local},
            {"ai-api-key.other", CredentialChoice::source_local}},
           {{"ai-api-key.openai", CredentialChoice::source_local}, {"local-api.other", CredentialChoice::source_local}}})
    testing_support::expect_error([&] { (void)prepare(*two, choices); }, "backup/incomplete",
                               "credential choices must cover the exact inspected catalog");
}

TEST_F(CredentialRestoreTest, ValuesWithoutALiveKeyShareOneGeneratedKeyAndDeletesMakeNone) {
  sync_master_key(source(), source_dir, 7);
  // These 32 bytes of 7 repeat the fill value given to sync_master_key above, so that the roaming
  // secrets sealed with them can be opened through the backup's own key. Change the two together.
  const std::vector<std::uint8_t> master(32, 7);
  local_secret(source(), source_dir, "ai-api-key.openai", "sk-source");
  roaming_secret(source(), master, "ai-api-key.roamed", std::string("sk-roamed"));
  // A roaming secret without a value stands for a deletion. It is still a catalog entry and needs
  // its own choice.
  roaming_secret(source(), master, "ai-api-key.gone", std::nullopt);
  const auto plan = build_plan();
  // The case depends on the live directory having no secret key file. With one present, the values
  // would be sealed under that key and none would be generated.
  ASSERT_FALSE(secrets::read_secret_key_file(live_dir));

  PreparedCredentialRestore prepared = prepare(*plan, {{"ai-api-key.openai", CredentialChoice::source_local},
                                                       {"ai-api-key.roamed", CredentialChoice::source_roaming},
                                                       {"ai-api-key.gone", CredentialChoice::source_roaming}});
  ASSERT_TRUE(prepared.generated_key);
  // Both values, one local and one roaming, must open with the same generated key, which shows
  // that a single key is made per restore and not one per value.
  EXPECT_EQ(open_with(*prepared.generated_key, *prepared.credentials.at("ai-api-key.openai").sealed), "sk-source");
  EXPECT_EQ(open_with(*prepared.generated_key, *prepared.credentials.at("ai-api-key.roamed").sealed), "sk-roamed");
  // A deleted roaming value restores as the removal of the local secret, and is still published.
  EXPECT_FALSE(prepared.credentials.at("ai-api-key.gone").sealed);
  for (const auto& [name, entry] : prepared.credentials)
    EXPECT_EQ(entry.publication, CredentialPublicationFlag::queued_awaiting_connection) << name;

  // The live library holds neither of the first two names, so target_local yields no value for
  // them, and the third is a deletion. With nothing to seal, no key may be generated, although the
  // same plan needed one for the choices above.
  const PreparedCredentialRestore deletes = prepare(*plan, {{"ai-api-key.openai", CredentialChoice::target_local},
                                                            {"ai-api-key.roamed", CredentialChoice::target_local},
                                                            {"ai-api-key.gone", CredentialChoice::source_roaming}});
  EXPECT_FALSE(deletes.generated_key);
  for (const auto& [name, entry] : deletes.credentials) EXPECT_FALSE(entry.sealed) << name;
}

TEST_F(CredentialRestoreTest, ValuesAreSealedUnderTheLiveKeyAndOnlyAiKeysAreQueued) {
  local_secret(source(), source_dir, "ai-api-key.openai", "sk-source");
  local_secret(source(), source_dir, "local-api.connection", "from-backup");
  // The live side gets its own sync key, and its own value under a name the backup also holds. The
  // two texts differ, so the result shows which side was read.
  live([&](sql::Connection& conn) {
    sync_master_key(conn, live_dir, 9);
    local_secret(conn, live_dir, "local-api.connection", "from-device");
  });
  // The plan has to come after the live writes, because a live database changed after planning is
  // refused, as the last test here shows.
  const auto plan = build_plan();
  const auto live_key = secrets::read_secret_key_file(live_dir);
  ASSERT_TRUE(live_key);

  PreparedCredentialRestore prepared = prepare(
      *plan, {{"ai-api-key.openai", CredentialChoice::source_local}, {"local-api.connection", CredentialChoice::target_local}});
  EXPECT_FALSE(prepared.generated_key);
  // This value comes from the backup but must open with the live key, so it was sealed again on
  // the way and not copied in its stored form.
  EXPECT_EQ(open_with(*live_key, *prepared.credentials.at("ai-api-key.openai").sealed), "sk-source");
  EXPECT_EQ(open_with(*live_key, *prepared.credentials.at("local-api.connection").sealed), "from-device");
  // The publication is queued_connected here, where the live library was given a sync key, against
  // queued_awaiting_connection in the test above, where it was not.
  EXPECT_EQ(prepared.credentials.at("ai-api-key.openai").publication, CredentialPublicationFlag::queued_connected);
  EXPECT_EQ(prepared.credentials.at("local-api.connection").publication, CredentialPublicationFlag::not_queued);

  live([&](sql::Connection& conn) {
    // Two credentials were prepared, but the slot list must hold only the AI key: the not_queued
    // entry leaves no slot behind.
    queue_prepared_credential_publications(conn, prepared);
    EXPECT_EQ(secrets::list_restored_credential_slots(conn), std::vector<std::string>{"ai-api-key.openai"});
  });
}

TEST_F(CredentialRestoreTest, EachLocalChoiceReadsItsOwnSideWhateverLiesBetween) {
  // Names of both sides interleave, some chosen from the side that lacks them, and rows just outside
  // the secrets' key range sit on either side of it.
  for (const std::string name : {"a.one", "c.three", "e.five"})
    local_secret(source(), source_dir, name, "backup " + name);
  // In byte order the bare name sorts before every key that begins with "quire-mark-secret:", and
  // ";" directly follows ":" in ASCII, so the second row sorts just after them. If either row were
  // read as a secret, the catalog would hold more than the five names chosen below and prepare
  // would refuse.
  source().exec(R"(INSERT INTO app_kv (key, value_json, updated_at) VALUES ('quire-mark-secret', '"below"', 'x'),
                   ('quire-mark-secret;a.one', '"above"', 'x'))");
  live([&](sql::Connection& conn) {
    for (const std::string name : {"b.two", "d.four"}) local_secret(conn, live_dir, name, "device " + name);
  });
  const auto plan = build_plan();
  const auto live_key = secrets::read_secret_key_file(live_dir);
  ASSERT_TRUE(live_key);

  // c.three exists only in the backup but is chosen from the target, and d.four is the reverse.
  // Both must come out without a value instead of falling back to the side that has one.
  const PreparedCredentialRestore prepared = prepare(*plan, {{"a.one", CredentialChoice::source_local},
                                                             {"b.two", CredentialChoice::target_local},
                                                             {"c.three", CredentialChoice::target_local},
                                                             {"d.four", CredentialChoice::source_local},
                                                             {"e.five", CredentialChoice::source_local}});
  const std::map<std::string, std::optional<std::string>> expected{
      {"a.one", "backup a.one"}, {"b.two", "device b.two"}, {"c.three", std::nullopt},
      {"d.four", std::nullopt},  {"e.five", "backup e.five"}};
  // The loop below looks up only expected names, so this size check is what catches a surplus
  // entry.
  ASSERT_EQ(prepared.credentials.size(), expected.size());
  for (const auto& [name, text] : expected) {
    const PreparedCredential& entry = prepared.credentials.at(name);
    // A fatal assertion, because the sealed value is dereferenced below whenever a text is
    // expected.
    ASSERT_EQ(entry.sealed.has_value(), text.has_value()) << name;
    if (text) {
      EXPECT_EQ(open_with(*live_key, *entry.sealed), *text) << name;
    }
  }
}

TEST_F(CredentialRestoreTest, RoamingChoicesThatCannotBeReadAreRefused) {
  // The backup is given no sync key in this test, so a roaming value sealed with these bytes has
  // no owning key that opens it.
  const std::vector<std::uint8_t> foreign(32, 3);
  local_secret(source(), source_dir, "ai-api-key.local-only", "sk");
  roaming_secret(source(), foreign, "ai-api-key.locked", std::string("sk-locked"));
  const auto plan = build_plan();
  // The base names the whole catalog, so the coverage check passes and each row's error comes from
  // the one choice it replaces. The locked secret has no local value, yet choosing source_local
  // for it is no error, which keeps it out of the way of the first two rows.
  const CredentialChoices base{{"ai-api-key.local-only", CredentialChoice::source_local},
                               {"ai-api-key.locked", CredentialChoice::source_local}};
  struct Row {
    std::string name;
    CredentialChoice choice;
    std::string code, message;
  };
  for (const Row& row : std::vector<Row>{
           {"ai-api-key.local-only", CredentialChoice::source_roaming, "backup/incomplete", "selected roaming credential is absent"},
           {"ai-api-key.local-only", CredentialChoice::target_roaming, "backup/incomplete", "selected roaming credential is absent"},
           {"ai-api-key.locked", CredentialChoice::source_roaming, "secrets/unavailable",
            "backup credential cannot be opened with its owning key"}}) {
    // A fresh copy per row keeps one row's replaced choice from reaching the next.
    CredentialChoices choices = base;
    choices[row.name] = row.choice;
    testing_support::expect_error([&] { (void)prepare(*plan, choices); }, row.code, row.message);
  }
}

TEST_F(CredentialRestoreTest, ALibraryChangedSinceThePlanIsRefused) {
  const auto plan = build_plan();
  // The row written is plugin data, not a credential, and the empty choices still match the empty
  // catalog. The refusal can therefore come only from the live database having changed since the
  // plan.
  live([&](sql::Connection& conn) { plugin_kv(conn, "notes", "k", "1"); });
  testing_support::expect_error([&] { (void)prepare(*plan, {}); }, "backup/changed", "target database changed after event merge planning");
}

}  // namespace
}  // namespace qm::restore
