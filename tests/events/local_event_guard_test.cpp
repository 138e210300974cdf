/*
 * Checks the two guards a local decision event passes: the envelope rules, which need only the
 * event, and the clock check, which also reads the database. The clock check applies the envelope
 * rules first, then compares device, id and stamp with the local device row, the event log and the
 * projection checkpoints. Most cases start from one valid envelope and change a single thing, so
 * the expected error can only come from that change. Two errors separate a malformed or foreign
 * envelope from one whose stamp is too old.
 */
#include "events/local_event_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/event_test_support.h"
#include "support/test_support.h"
#include "events/event_log.h"

namespace qm::events {
namespace {

using testing::error_of;
using testing::EventDatabase;
using testing::make_event;

// Broken envelope rules, a foreign device and a reused id all give this same error, so a failing
// case must be told apart by its trace text.
const CommandError kInvalid("memory/invalid-input", "Invalid local decision envelope");
// Reserved for a stamp that is not strictly later than the newest stored one; the envelope itself
// is valid then.
const CommandError kStale("memory/conflict", "Decision clock must follow the current log and checkpoint");
using testing_support::kNoError;

// The device is a parameter because the clock check compares it with the database's own id, while
// the envelope rules accept any non-blank text such as "d".
EventRow valid_envelope(const std::string& device) {
  EventRow e = make_event("decision-1", {1000, 0, device});
  e.origin = "user";
  return e;
}

TEST(LocalDecisionEnvelope, EachRuleOfTheTable) {
  struct Case {
    const char* rule;
    std::function<void(EventRow&)> change;
    bool valid;
  };
  const std::string bmp_256(256, 'x');
  // The id limit is 256 UTF-16 units, not characters or bytes. 128 astral characters are 256 units
  // and pass although they take 512 UTF-8 bytes; 129 are 258 units and fail.
  std::string astral_129;
  for (int i = 0; i < 129; ++i) astral_129 += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  std::string astral_128;
  for (int i = 0; i < 128; ++i) astral_128 += "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"the valid envelope", [](EventRow&) {}, true},
      {"origin absent", [](EventRow& e) { e.origin.reset(); }, false},
      {"origin agent", [](EventRow& e) { e.origin = "agent"; }, true},
      {"origin system", [](EventRow& e) { e.origin = "system"; }, true},
      {"origin spelled with a capital", [](EventRow& e) { e.origin = "User"; }, false},
      {"origin of a plugin", [](EventRow& e) { e.origin = "plugin:notes"; }, true},
      {"plugin origin with only blanks", [](EventRow& e) { e.origin = "plugin: \t\u3000"; }, false},
      {"plugin origin with nothing after it", [](EventRow& e) { e.origin = "plugin:"; }, false},
      {"another origin", [](EventRow& e) { e.origin = "sync"; }, false},
      {"actor local", [](EventRow& e) { e.actor_id = "local"; }, true},
      {"another actor", [](EventRow& e) { e.actor_id = "remote"; }, false},
      {"blank id", [](EventRow& e) { e.id = " \u00a0"; }, false},
      {"empty id", [](EventRow& e) { e.id = ""; }, false},
      {"id of 256 BMP characters", [&](EventRow& e) { e.id = bmp_256; }, true},
      {"id of 257 characters", [&](EventRow& e) { e.id = bmp_256 + "x"; }, false},
      {"id of 128 astral characters", [&](EventRow& e) { e.id = astral_128; }, true},
      {"id of 129 astral characters", [&](EventRow& e) { e.id = astral_129; }, false},
      {"schema version 1", [](EventRow& e) { e.schema_version = 1; }, true},
      {"schema version 2", [](EventRow& e) { e.schema_version = 2; }, false},
      {"wall ms at the largest exact integer", [](EventRow& e) { e.hlc.wall_ms = 9007199254740991; }, true},
      {"wall ms at 2^53", [](EventRow& e) { e.hlc.wall_ms = 9007199254740992; }, false},
      {"negative wall ms", [](EventRow& e) { e.hlc.wall_ms = -1; }, false},
      {"wall ms 0", [](EventRow& e) { e.hlc.wall_ms = 0; }, true},
      {"counter at the largest exact integer", [](EventRow& e) { e.hlc.counter = 9007199254740991; }, true},
      {"counter at 2^53", [](EventRow& e) { e.hlc.counter = 9007199254740992; }, false},
      {"negative counter", [](EventRow& e) { e.hlc.counter = -1; }, false},
      {"blank device", [](EventRow& e) { e.hlc.device_id = "\n "; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // A fresh envelope for each case keeps one case's change from leaking into the next.
    EventRow e = valid_envelope("d");
    c.change(e);
    EXPECT_EQ(error_of([&] { parse_local_decision_envelope(e); }), c.valid ? kNoError : kInvalid);
  }
}

TEST(LocalDecisionClock, DeviceIdAndClock) {
  EventDatabase db;
  const std::string me = db.device_id();
  // Empty log, no checkpoint: any valid envelope of this device passes.
  EXPECT_EQ(error_of([&] { check_local_decision_clock(db.conn, valid_envelope(me)); }), kNoError);
  // The envelope rules come first.
  EventRow bad = valid_envelope(me);
  // The device and clock are still good here, so the error shows that the envelope rules also run
  // inside the clock check.
  bad.origin.reset();
  EXPECT_EQ(error_of([&] { check_local_decision_clock(db.conn, bad); }), kInvalid);

  // From here the newest stamp is wall 1000, counter 5, which the stamps in the table below are
  // measured against.
  ASSERT_TRUE(insert_domain_event(db.conn, make_event("stored", {1000, 5, me}), false, std::nullopt));
  struct Case {
    const char* rule;
    EventRow event;
    CommandError expected;
  };
  // Varies only id and stamp; the origin stays valid, so no case can fail on the envelope rules by
  // accident.
  auto at = [&](std::string id, Hlc hlc) {
    EventRow e = valid_envelope(me);
    e.id = std::move(id);
    e.hlc = std::move(hlc);
    return e;
  };
  const std::string after_me = me + "z";
  // The first two cases carry wall time 2000, later than the log's 1000, so their refusal comes
  // from the device or the id and not from the clock. The stamp 999 with counter 9 is stale
  // because wall time is compared before the counter.
  const std::vector<Case> cases = {
      {"another device's stamp, even with a later clock", at("n1", {2000, 0, "other-device"}), kInvalid},
      {"an id already in the log", at("stored", {2000, 0, me}), kInvalid},
      {"a later wall time", at("n1", {1001, 0, me}), kNoError},
      {"the same wall time, a later counter", at("n1", {1000, 6, me}), kNoError},
      {"the newest stamp itself", at("n1", {1000, 5, me}), kStale},
      {"an earlier stamp", at("n1", {999, 9, me}), kStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(error_of([&] { check_local_decision_clock(db.conn, c.event); }), c.expected);
  }
}

TEST(LocalDecisionClock, DeviceOrderBreaksTiesAndCheckpointsCount) {
  EventDatabase db;
  const std::string me = db.device_id();
  // A stored event of another device with the same wall time and counter: only a device id that sorts
  // after it passes.
  ASSERT_TRUE(insert_domain_event(db.conn, make_event("theirs", {1000, 5, "/"}), true, std::nullopt));
  // Wall time and counter equal the stored event's, which leaves the device id as the only thing
  // that can decide.
  EventRow mine = valid_envelope(me);
  mine.hlc = {1000, 5, me};
  // '/' sorts before every character of a UUID text, '~' after every one.
  EXPECT_EQ(error_of([&] { check_local_decision_clock(db.conn, mine); }), kNoError);
  // Moves the one stored stamp from just before this device's to just after it, so the same
  // envelope turns from accepted to stale.
  db.conn.exec("UPDATE domain_events SET hlc_device = '~'");
  EXPECT_EQ(error_of([&] { check_local_decision_clock(db.conn, mine); }), kStale);

  // A checkpoint newer than every event: a stamp between the two is refused.
  db.conn.exec(
      "INSERT INTO projection_checkpoints (blob_key, schema_version, hlc_wall_ms, hlc_counter, hlc_device, "
      "event_count, byte_size, origin, created_at) VALUES ('k', 53, 5000, 0, 'x', 1, 1, 'restore', 'now')");
  // 3000 is later than the log's newest wall time, 1000, but earlier than the checkpoint's 5000. A
  // check that looked at the log alone would accept it.
  mine.hlc = {3000, 0, me};
  EXPECT_EQ(error_of([&] { check_local_decision_clock(db.conn, mine); }), kStale);
  mine.hlc = {5001, 0, me};
  EXPECT_EQ(error_of([&] { check_local_decision_clock(db.conn, mine); }), kNoError);
}

TEST(LocalDecisionClock, MissingDeviceRowRefusesTheEvent) {
  EventDatabase db;
  // The id must be read before the row is deleted; afterwards there is nothing left to compare the
  // envelope's device with.
  const std::string me = db.device_id();
  db.conn.exec("DELETE FROM local_device");
  EXPECT_EQ(error_of([&] { check_local_decision_clock(db.conn, valid_envelope(me)); }), kInvalid);
}

}  // namespace
}  // namespace qm::events
