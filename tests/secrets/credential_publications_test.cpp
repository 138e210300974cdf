// The stored secret rows and the publication queue on a real database: the roam rules of a write or
// delete, the literal prefix listing, the job source check that guards a queued source, and the
// publication's limits, sources and rollbacks.
#include "secrets/credential_publications.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>

#include "core/base64.h"
#include "core/command_error.h"
#include "core/log.h"
#include "db/local_device.h"
#include "plugin_data/job_source.h"
#include "secrets/sealed_secret.h"
#include "secrets/secret_rows.h"
#include "support/settings_test_db.h"

namespace qm::secrets {
namespace {

using Json = nlohmann::json;

// Gives the CommandError that `f` throws, or nullopt when `f` ends normally, so a table can hold
// refusals and acceptances in one column. An exception of another type passes through and fails
// the test.
template <class F>
std::optional<CommandError> publication_failure_of(F&& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e;
  }
  return std::nullopt;
}

// One refusal serves several causes below: a bad source at queuing or at publication, an oversized
// slot name, a malformed event list and an event of another device. A test that expects it must
// therefore break one rule at a time.
const CommandError kInvalid("backup/incomplete", "invalid restored credential publication");

// Starts from a source that passes the check and applies `changes` on top: a null removes the
// member, another value adds or replaces it. `{{"paths", nullptr}}` thus yields a source with no
// `paths` at all, and a member that is present but null cannot be built this way.
Json source_with(Json::object_t changes) {
  // RoamRulesOfWritesAndDeletes compares the dumped text of this source, so a change here must be
  // made there too.
  Json s = {{"version", 1}, {"root", "r"}, {"paths", {{{"root", "a"}, {"steps", {"s1"}}}}}};
  for (auto& [k, v] : changes) {
    if (v.is_null()) s.erase(k);
    else s[k] = v;
  }
  return s;
}

TEST(JobSource, FormRules) {
  const std::string long_step(513, 's');
  Json many_paths = Json::array();
  // The roots run from b0 to b32 and are all different, so the case is refused for its 33 branches
  // and not for a repeated root, which has a message of its own.
  for (int i = 0; i < 33; ++i) many_paths.push_back({{"root", "b" + std::to_string(i)}, {"steps", Json::array()}});
  const struct {
    const char* rule;
    Json source;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"the smallest source", source_with({}), nullptr},
      {"a branch without steps", source_with({{"paths", {{{"root", "a"}, {"steps", Json::array()}}}}}), nullptr},
      {"not an object", Json("text"), "Invalid job source"},
      {"paths missing", source_with({{"paths", nullptr}}), "Invalid job source paths"},
      {"paths not an array", source_with({{"paths", Json::object()}}), "Invalid job source paths"},
      {"a foreign member", source_with({{"extra", 1}}), "Invalid job source"},
      {"version 1.0", source_with({{"version", 1.0}}), "Invalid job source"},
      {"version 2", source_with({{"version", 2}}), "Invalid job source"},
      {"an empty root", source_with({{"root", ""}}), "Invalid job source"},
      {"a control character in the root", source_with({{"root", "a\x01"}}), "Invalid job source"},
      {"no branch", source_with({{"paths", Json::array()}}), "Invalid job source"},
      {"33 branches", source_with({{"paths", many_paths}}), "Invalid job source"},
      {"a branch not an object", source_with({{"paths", {1}}}), "Invalid job source branch"},
      {"steps missing", source_with({{"paths", {{{"root", "a"}}}}}), "Invalid job source steps"},
      {"two branches with one root",
       source_with({{"paths", {{{"root", "a"}, {"steps", Json::array()}}, {{"root", "a"}, {"steps", Json::array()}}}}}),
       "Invalid job source branch"},
      {"a step of 513 units", source_with({{"paths", {{{"root", "a"}, {"steps", {long_step}}}}}}),
       "Invalid job source branch"},
      {"a foreign branch member", source_with({{"paths", {{{"root", "a"}, {"steps", Json::array()}, {"x", 1}}}}}),
       "Invalid job source branch"},
  };
  for (const auto& c : cases) {
    const auto e = publication_failure_of([&] { plugin_data::check_job_source(c.source); });
    if (!c.error) {
      EXPECT_FALSE(e) << c.rule;
    } else {
      // The code is the same for every refusal; the message tells which level failed. An empty
      // `paths` array is an invalid source, while an absent one is named as invalid paths.
      EXPECT_EQ(e, CommandError("jobs/invalid-plan", c.error)) << c.rule;
    }
  }
}

struct SecretStoreDb : testing_support::SettingsDb {
  // Reads one page of the queue, not the whole of it: past 100 names the rest are left out, as the
  // last test shows.
  std::vector<std::string> queued() { return list_restored_credential_slots(conn); }
  // A slot queued without a source holds SQL NULL here and reads as nullopt. That does not tell
  // whether a slot is queued, so the tests check `queued()` first.
  std::optional<std::string> queued_source(const std::string& slot) {
    sql::Statement st =
        db::prepare_statement(conn, "SELECT source_json FROM restored_credential_publications WHERE slot=?1");
    return db::query_row(st, {slot}, [](const db::Row& r) { return r.optional_text(0); });
  }
  // Encrypts under the key file of the fixture's folder, which the first call creates. `roam` is
  // true by default, so a plain `set` of an AI key name also queues it; pass false to store a row
  // without queuing.
  void set(const std::string& name, const std::string& value, bool roam = true,
           const std::optional<Json>& source = std::nullopt) {
    store_secret_row(conn, name, encrypt_secret(load_or_create_secret_key(dir.path()), value), roam, source);
  }
};

// The steps share one database and build on each other: `queued_after` is the whole queue left by
// the steps so far, so a step cannot be moved or removed without changing the lists after it.
TEST_F(SecretStoreDb, RoamRulesOfWritesAndDeletes) {
  // 11 bytes of prefix and 4,096 more make 4,107, above the 4,096 a slot name may have. The limit
  // binds only a queued name: the same name is stored when it does not roam.
  const std::string long_name = "ai-api-key." + std::string(4096, 'n');
  const struct {
    const char* rule;
    std::string name;
    bool write;
    bool roam;
    std::optional<Json> source;
    std::optional<CommandError> error;
    std::vector<std::string> queued_after;
  } steps[] = {
      {"a key of another kind is never queued", "openai", true, true, std::nullopt, std::nullopt, {}},
      {"nine letters are not a key name", "ai-api-ke", true, true, std::nullopt, std::nullopt, {}},
      {"upper case is not a key name", "AI-API-KEY", true, true, std::nullopt, std::nullopt, {}},
      {"the bare name is queued", "ai-api-key", true, true, std::nullopt, std::nullopt, {"ai-api-key"}},
      {"roam false without a queued name", "ai-api-key.b", true, false, std::nullopt, std::nullopt, {"ai-api-key"}},
      {"roam false while queued", "ai-api-key", true, false, std::nullopt,
       CommandError("ui/superseded", "Credential has a pending local publication"), {"ai-api-key"}},
      {"a delete of a missing name still queues", "ai-api-key.gone", false, true, std::nullopt, std::nullopt,
       {"ai-api-key", "ai-api-key.gone"}},
      {"a source that is a string", "ai-api-key.c", true, true, Json("src"), kInvalid,
       {"ai-api-key", "ai-api-key.gone"}},
      {"the same source with roam false is ignored", "ai-api-key.c", true, false, Json("src"), std::nullopt,
       {"ai-api-key", "ai-api-key.gone"}},
      {"a name of 4107 bytes with roam", long_name, true, true, std::nullopt, kInvalid,
       {"ai-api-key", "ai-api-key.gone"}},
      {"the same name without roam", long_name, true, false, std::nullopt, std::nullopt,
       {"ai-api-key", "ai-api-key.gone"}},
      {"a valid source is kept", "ai-api-key.c", true, true, source_with({}), std::nullopt,
       {"ai-api-key", "ai-api-key.c", "ai-api-key.gone"}},
  };
  for (const auto& s : steps) {
    // Taken before each step because a refused write must leave the stored rows as they were. The
    // string source for ai-api-key.c, for example, must not leave the new value behind without its
    // queue entry.
    const auto before = kv_rows();
    const auto e = publication_failure_of([&] {
      if (s.write) set(s.name, "value", s.roam, s.source);
      else store_secret_row(conn, s.name, std::nullopt, s.roam, s.source);
    });
    EXPECT_EQ(e, s.error) << s.rule;
    if (e) {
      EXPECT_EQ(kv_rows(), before) << s.rule;
    }
    EXPECT_EQ(queued(), s.queued_after) << s.rule;
  }
  // The stored text has its members in alphabetical order, whatever order they were given in:
  // `version` is written first in source_with and comes last here.
  EXPECT_EQ(queued_source("ai-api-key.c"), R"({"paths":[{"root":"a","steps":["s1"]}],"root":"r","version":1})");
  // A queuing without a source clears the earlier one.
  set("ai-api-key.c", "again");
  EXPECT_EQ(queued_source("ai-api-key.c"), std::nullopt);
}

TEST_F(SecretStoreDb, EveryStoredSecretOpensWithItsKeyFileOrTheWalkFails) {
  // No secret, nothing to open: no key file is read or made.
  EXPECT_EQ(open_every_stored_secret(conn, dir.path(), {}), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "secret.key"));
  set("ai-api-key", "one", false);
  set("sync.master-key", "two", false);
  // The name begins like a secret's but lacks the colon after `quire-mark-secret`. A walk that
  // matched without the colon would try to open this plain text and fail.
  put_raw("quire-mark-secretive", "not a secret, never opened");
  std::vector<std::string> slots;
  EXPECT_EQ(open_every_stored_secret(conn, dir.path(), [&](std::string_view slot) { slots.emplace_back(slot); }), 2u);
  // Sorted because the order of the walk is not part of what is checked here.
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<std::string>{"ai-api-key", "sync.master-key"}));

  // Two folders for two failures: `other` has a well-formed key that did not encrypt these rows,
  // `keyless` has no key file at all.
  testing_support::TempDir other;
  (void)load_or_create_secret_key(other.path());
  testing_support::TempDir keyless;
  const CommandError no_open("secrets/unavailable", "failed to decrypt secret (wrong or missing key file)");
  const CommandError stop = CommandError::backup_cancelled("Backup task cancelled");
  const struct {
    const char* rule;
    std::filesystem::path key_dir;
    bool stop_first;
    CommandError error;
  } cases[] = {
      {"another key", other.path(), false, no_open},
      {"no key file", keyless.path(), false,
       CommandError("secrets/unavailable", "existing secret key: No such file or directory (os error 2)")},
      // The check before each row comes before its opening, so its refusal wins over a wrong key.
      {"a refusal before the first row", other.path(), true, stop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing_support::error_of([&] {
                open_every_stored_secret(conn, c.key_dir, [&](std::string_view) {
                  if (c.stop_first) throw stop;
                });
              }),
              c.error)
        << c.rule;
  }
  // The walk must report an absent key file and not create one: a new key could open none of the
  // rows already stored.
  EXPECT_FALSE(std::filesystem::exists(keyless.path() / "secret.key"));
  // Named, a row that does not open ends with its slot; a refusal before it is not named.
  std::string last;
  // The callback runs before each opening, so `last` holds the slot of the row that failed. The
  // expected message is built from it, which keeps the test independent of the row that comes
  // first.
  const CommandError named = testing_support::error_of([&] {
    open_every_stored_secret(conn, other.path(), [&](std::string_view slot) { last = slot; }, true);
  });
  EXPECT_EQ(named, CommandError(no_open.code, no_open.message + ": " + last));
  // Shows that the callback did run; with an empty `last` the comparison above would not prove
  // that a slot is named.
  EXPECT_FALSE(last.empty());
  EXPECT_EQ(testing_support::error_of([&] {
              open_every_stored_secret(conn, other.path(), [&](std::string_view) { throw stop; }, true);
            }),
            stop);
  // Written raw, since `set` would encrypt it properly. The two other rows open with this folder's
  // key, so the error can only come from this one.
  put_raw("quire-mark-secret:damaged", "AAAA");
  EXPECT_EQ(testing_support::error_of([&] { open_every_stored_secret(conn, dir.path(), {}); }),
            CommandError("internal", "stored secret is truncated"));
}

TEST_F(SecretStoreDb, PrefixListingIsLiteral) {
  // These names are near misses for a pattern match. Under LIKE, the `_` of `ai_api` would also
  // match `ai-api-key`, `ai%` would match nearly every name, and upper and lower case would be
  // taken as equal.
  for (const char* name : {"ai-api-key", "ai-api-key.b", "ai-api-keyZ", "aiXapi-key", "ai_api", "AI-API-KEY.u",
                           "sync.master-key", "\xc3\xa9t\xc3\xa9"})
    put_raw(std::string("quire-mark-secret:") + name, "x");
  put_raw("quire-mark-secretive", "not a secret");
  const struct {
    const char* prefix;
    std::vector<std::string> names;
  } cases[] = {
      {"ai-api-key", {"ai-api-key", "ai-api-key.b", "ai-api-keyZ"}},
      {"AI-API-KEY", {"AI-API-KEY.u"}},
      {"ai_api", {"ai_api"}},
      {"ai%", {}},
      {"ai-api-key.", {"ai-api-key.b"}},
      {"\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},
      {"", {"AI-API-KEY.u", "ai-api-key", "ai-api-key.b", "ai-api-keyZ", "aiXapi-key", "ai_api", "sync.master-key",
            "\xc3\xa9t\xc3\xa9"}},
  };
  // The lists are compared unsorted, so the order is checked as well. It is byte order: upper case
  // before lower case, and `ai-api-key.b` before `ai-api-keyZ` because the dot sorts below Z.
  for (const auto& c : cases) EXPECT_EQ(list_secret_keys(conn, c.prefix), c.names) << c.prefix;
}

// Adds what a publication needs: events stamped with this database's own device id, a clock that
// moves forward, and a 32-byte master key. The key is not stored here; a test that wants to
// publish must set `sync.master-key` itself.
struct PublicationDb : SecretStoreDb {
  std::string device = *db::query_local_device_id(conn);
  std::vector<std::uint8_t> master = std::vector<std::uint8_t>(32, 0x11);
  std::int64_t wall = 1'000;

  events::EventRow event(const std::string& id, const std::string& slot) {
    events::EventRow e;
    e.id = id;
    e.type = "preference.changed";
    // The clock advances with each event built, so the first has 1001 and the second 1002. Events
    // in a braced list are built from left to right, which gives the rising clocks a publication
    // requires.
    e.hlc = {++wall, 0, device};
    e.aggregate_type = "preference";
    e.aggregate_id = "secret:" + slot;
    e.origin = "system";
    // The key must equal `aggregate_id`, or the call is refused. The event carries no value: the
    // publication fills it in from the stored secret.
    e.payload = {{"key", "secret:" + slot}};
    return e;
  }
  CredentialPublication publish(const std::vector<events::EventRow>& events) {
    return publish_restored_credentials(conn, dir.path(), events);
  }
  std::int64_t count(const char* sql) {
    sql::Statement st = db::prepare_statement(conn, sql);
    return db::query_row(st, {}, [](const db::Row& r) { return r.integer(0); });
  }
};

// No master key is stored in this test, yet each case is an error and not a reply that awaits the
// connection: the form of the events is checked before the key is looked for.
TEST_F(PublicationDb, MalformedCallsChangeNothing) {
  set("ai-api-key.a", "a");
  // Makes a list of one valid event with one change, so that the change alone is the reason for
  // the refusal.
  const auto with = [&](auto change) {
    auto e = event("x", "ai-api-key.a");
    change(e);
    return std::vector{e};
  };
  const struct {
    const char* rule;
    std::vector<events::EventRow> events;
  } cases[] = {
      {"origin user", with([](events::EventRow& e) { e.origin = "user"; })},
      {"no aggregate type", with([](events::EventRow& e) { e.aggregate_type.reset(); })},
      {"another type", with([](events::EventRow& e) { e.type = "preference.removed"; })},
      {"aggregate id differs from the key", with([](events::EventRow& e) { e.aggregate_id = "secret:ai-api-key.b"; })},
      {"payload not an object", with([](events::EventRow& e) { e.payload = "secret:ai-api-key.a"; })},
      {"a slot that is not a key name", with([](events::EventRow& e) {
         // Key and aggregate id change together, so that the case tests the slot's name and not a
         // mismatch between the two.
         e.payload = {{"key", "secret:openai"}};
         e.aggregate_id = "secret:openai";
       })},
      {"two events of one slot", {event("x", "ai-api-key.a"), event("y", "ai-api-key.a")}},
      {"101 events", std::vector<events::EventRow>(101, event("x", "ai-api-key.a"))},
  };
  for (const auto& c : cases) EXPECT_EQ(publication_failure_of([&] { publish(c.events); }), kInvalid) << c.rule;
  EXPECT_EQ(queued(), std::vector<std::string>{"ai-api-key.a"});
  EXPECT_EQ(count("SELECT count(*) FROM domain_events"), 0);
}

TEST_F(PublicationDb, PublishesQueuedSlotsWithTheirSources) {
  set("ai-api-key.a", "secret a", true, source_with({}));
  set("ai-api-key.empty", "");
  // A delete that roams: the row is gone, but its name is queued, so that the removal can be
  // published as a null value.
  store_secret_row(conn, "ai-api-key.gone", std::nullopt, true, std::nullopt);
  set("ai-api-key.unqueued", "u", false);

  // No master key: nothing happens.
  const auto waiting = publish({event("e1", "ai-api-key.a")});
  EXPECT_TRUE(waiting.awaiting_connection);
  EXPECT_TRUE(waiting.events.empty());
  set("sync.master-key", base64_encode(master), false);

  // The id e1 can be used again because the waiting call wrote no event. The slot of e2 is not
  // queued; its event is skipped without an error.
  const auto reply = publish({event("e1", "ai-api-key.a"), event("e2", "ai-api-key.unqueued"),
                              event("e3", "ai-api-key.empty"), event("e4", "ai-api-key.gone")});
  EXPECT_FALSE(reply.awaiting_connection);
  ASSERT_EQ(reply.events.size(), 3u);
  EXPECT_EQ(reply.events[0].id, "e1");
  // With e2 skipped, index 1 is e3 and index 2 is e4. A secret stored as empty text and a deleted
  // one are both published with a null value.
  EXPECT_EQ(reply.events[1].payload, (Json{{"key", "secret:ai-api-key.empty"}, {"value", nullptr}}));
  EXPECT_EQ(reply.events[2].payload, (Json{{"key", "secret:ai-api-key.gone"}, {"value", nullptr}}));
  // Sources are keyed by event id, and a slot queued without one has no entry.
  EXPECT_EQ(reply.sources, (std::map<std::string, Json>{{"e1", source_with({})}}));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(count("SELECT count(*) FROM domain_events"), 3);

  // The envelope opens under the master key with the slot bound in.
  const std::string sealed = reply.events[0].payload["value"]["sealed"];
  const auto env = base64_decode(sealed).value();
  // The 41 extra bytes are 1 version byte, a 24-byte nonce and a 16-byte authentication tag. For
  // the 8 bytes of `secret a` the envelope has 49, with the nonce at offset 1 and the ciphertext
  // at 25.
  ASSERT_EQ(env.size(), std::string("secret a").size() + 41);
  EXPECT_EQ(env[0], 1);
  std::vector<unsigned char> plain(env.size() - 41);
  unsigned long long plain_len = 0;
  // The slot name is authenticated with the ciphertext, so an envelope copied to another slot does
  // not open there.
  const std::string ad = "qm-secret:v1:ai-api-key.a";
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, env.data() + 25,
                                                       env.size() - 25, reinterpret_cast<const unsigned char*>(ad.data()),
                                                       ad.size(), env.data() + 1, master.data()),
            0);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "secret a");
  // The projector keeps the roaming copy.
  sql::Statement st = db::prepare_statement(conn, "SELECT value_json FROM synced_preferences WHERE key=?1");
  EXPECT_EQ(db::query_row(st, {"secret:ai-api-key.a"}, [](const db::Row& r) { return r.text(0); }),
            Json({{"sealed", sealed}}).dump());
}

TEST_F(PublicationDb, AFailureRollsTheWholeCallBack) {
  set("sync.master-key", base64_encode(master), false);
  set("ai-api-key.a", "a");
  set("ai-api-key.b", "b");
  auto stale = event("e2", "ai-api-key.b");
  // Falls behind e1, which is valid and comes first in the list; e1 must not be published when e2
  // is refused.
  stale.hlc.wall_ms = 1;
  EXPECT_EQ(publication_failure_of([&] { publish({event("e1", "ai-api-key.a"), stale}); }),
            CommandError("backup/changed", "credential publication clock must follow the current log and checkpoint"));
  auto foreign = event("e2", "ai-api-key.b");
  foreign.hlc.device_id = "another-device";
  // `foreign` was built before this e1, so its clock is also the lower of the two (1003 against
  // 1004). The refusal is still the one for the device, not the one for the clock.
  EXPECT_EQ(publication_failure_of([&] { publish({event("e1", "ai-api-key.a"), foreign}); }), kInvalid);
  EXPECT_EQ(queued(), (std::vector<std::string>{"ai-api-key.a", "ai-api-key.b"}));
  EXPECT_EQ(count("SELECT count(*) FROM domain_events"), 0);

  // A bad stored source, and a master key that is not 32 bytes.
  sql::Statement st = db::prepare_statement(
      conn, "UPDATE restored_credential_publications SET source_json='{\"version\":2}' WHERE slot='ai-api-key.a'");
  // Written straight to the table because store_secret_row refuses such a source. The publication
  // must therefore check the stored text again and not rely on the check made at queuing.
  db::execute(st, {});
  EXPECT_EQ(publication_failure_of([&] { publish({event("e1", "ai-api-key.a")}); }), kInvalid);
  set("sync.master-key", base64_encode(std::vector<std::uint8_t>(31)), false);
  // Uses slot b because the damaged source of slot a would be refused with the other error.
  EXPECT_EQ(publication_failure_of([&] { publish({event("e1", "ai-api-key.b")}); }),
            CommandError("secrets/unavailable", "backup credential cannot be opened with its owning key"));
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(PublicationDb, OneCallStopsBefore16MiB) {
  set("sync.master-key", base64_encode(master), false);
  // One value of 10 MiB fits under the 16 MiB limit, two make 20 MiB and do not. The call then
  // ends without an error after the first event, and the other slots stay queued for a later call.
  const std::string big(10 * 1024 * 1024, 'v');
  for (const char* slot : {"ai-api-key.1", "ai-api-key.2", "ai-api-key.3"}) set(slot, big);
  const auto reply = publish({event("e1", "ai-api-key.1"), event("e2", "ai-api-key.2"), event("e3", "ai-api-key.3")});
  ASSERT_EQ(reply.events.size(), 1u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"ai-api-key.2", "ai-api-key.3"}));
}

TEST_F(PublicationDb, EnqueueCurrentAndThePendingPage) {
  set("ai-api-key.a", "a", false);
  set("ai-api-key.b", "b", true, source_with({}));
  set("openai", "o", false);
  // Slot a now has a synced row, though its value is null. With `true` below that row keeps the
  // key out of the queue; with `false` the key is queued regardless.
  put_synced("secret:ai-api-key.a", "null");
  enqueue_current_credentials(conn, true);
  EXPECT_EQ(queued(), std::vector<std::string>{"ai-api-key.b"});
  EXPECT_TRUE(queued_source("ai-api-key.b").has_value());
  enqueue_current_credentials(conn, false);
  EXPECT_EQ(queued(), (std::vector<std::string>{"ai-api-key.a", "ai-api-key.b"}));
  // Slot b was already queued and keeps its source, unlike a `set` without a source, which clears
  // it.
  EXPECT_TRUE(queued_source("ai-api-key.b").has_value());
  // A stored name no slot can hold (4,097 bytes) is left out with a warning, and the other keys are
  // queued all the same; a name of exactly 4,096 bytes is a slot.
  const std::string over = "ai-api-key" + std::string(4087, 'o');
  // 10 bytes of prefix and 4,086 more make 4,096. No dot is needed after `ai-api-key`: a name that
  // merely begins with it counts as an AI key.
  const std::string exact = "ai-api-key" + std::string(4086, 'e');
  ASSERT_EQ(over.size(), 4097u);
  set(over, "long", false);
  set(exact, "fits", false);
  set("ai-api-key.c", "c", false);
  {
    // Held in its own block, so that only the log records of this one call are examined.
    log::Capture capture;
    enqueue_current_credentials(conn, false);
    std::vector<std::string> warnings;
    for (const auto& r : capture.records())
      if (r.level == log::Level::Warn) warnings.push_back(r.message);
    // The warning gives the length of the name and not the name itself.
    EXPECT_EQ(warnings, std::vector<std::string>{"stored AI API key of a 4097-byte name cannot be published; left out"});
  }
  // `exact` comes last because its next character after the prefix, `e`, sorts above the dot of
  // the others.
  EXPECT_EQ(queued(), (std::vector<std::string>{"ai-api-key.a", "ai-api-key.b", "ai-api-key.c", exact}));
  // Leaves a and b in the queue for the page check below. `over` was never queued, so its delete
  // removes nothing.
  for (const auto& name : {over, exact, std::string("ai-api-key.c")}) {
    sql::Statement drop = db::prepare_statement(conn, "DELETE FROM restored_credential_publications WHERE slot=?1");
    db::execute(drop, {name});
  }
  // Counting from 1000 keeps the numbers at four digits, so text order equals number order. With a
  // and b the queue holds 152 names, and the page must stop at 100.
  for (int i = 0; i < 150; ++i) queue_publication("ai-api-key.q" + std::to_string(1000 + i));
  const auto page = queued();
  ASSERT_EQ(page.size(), 100u);
  EXPECT_TRUE(std::is_sorted(page.begin(), page.end()));
  EXPECT_EQ(page.front(), "ai-api-key.a");
}

}  // namespace
}  // namespace qm::secrets
