// Rebuild and verification over a real database: the rebuild's report, flag and epoch; verification's
// drift counts and samples after rows are changed behind the log's back; the canonical row texts; and
// the refusal while the log is incomplete.
#include "events/projection_rebuild.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "events/projection_state.h"
#include "json/encode.h"
#include "support/replay_test_support.h"
#include "db/db.h"

namespace qm::events {
namespace {

using testing::collection_created;
using testing::error_of;
using testing::make_event;
using testing::ReplayDatabase;

// A database behind `Db`, as verification takes it, with a log of three collections.
struct VerifyFixture {
  ReplayDatabase setup;
  // Takes the connection out of `setup`, so `setup` must be declared first and stay alive. After
  // this, queries go through `db`.
  db::Db db{std::move(setup.opened.connection)};

  VerifyFixture() {
    db.with([](sql::Connection& conn) {
      // The only event that is not a collection. It fills the message and conversation tables,
      // which the bookkeeping test later edits.
      EventRow conv = make_event("e4", Hlc{40, 0, "d"}, "aiMessage.appended");
      conv.payload = {{"conversationId", "k1"}, {"messageId", "m1"}, {"role", "user"}, {"content", "hi"}, {"seq", 1}};
      const std::vector<EventRow> log = {collection_created("e1", Hlc{10, 0, "d"}, "c1"),
                                         collection_created("e2", Hlc{20, 0, "d"}, "c2"),
                                         collection_created("e3", Hlc{30, 0, "d"}, "c3"), conv};
      // Committing also projects the events, so the live tables match the log until a test changes
      // them.
      commit_events_tx(conn, log);
    });
  }
  // Runs on the same connection as the edits made through `exec`, so it sees them at once.
  ProjectionVerification verify() {
    return db.with([](sql::Connection& c) { return verify_projections_against_log(c); });
  }
  void exec(std::string_view sql) {
    db.with([&](sql::Connection& conn) { conn.exec(sql); });
  }
  std::string text(std::string_view sql) {
    return db.with([&](sql::Connection& conn) {
      auto st = conn.prepare(sql);
      return db::query_row(st, {}, [](const db::Row& r) { return r.text(0); });
    });
  }
};

TEST(ProjectionRebuild, ReplaysClearsTheFlagAndRenewsTheEpoch) {
  ReplayDatabase db;
  db.store({collection_created("e1", Hlc{10, 0, "d"}, "c1")});
  // Raised by hand so that the check after the rebuild can show it being cleared.
  set_projections_stale(db.conn, true);
  // The old epoch has to be read before the rebuild, which replaces it.
  const std::string epoch = db.text("SELECT epoch FROM capability_change_state WHERE id = 1");

  const ProjectionRebuildReport report = rebuild_projections_tx(db.conn);
  EXPECT_EQ(report.events_replayed, 1u);
  EXPECT_EQ(report.events_applied, 1u);
  EXPECT_EQ(report.rows.at("collections"), 1);
  EXPECT_EQ(report.checkpoint, std::nullopt);
  EXPECT_FALSE(projections_stale(db.conn));
  const std::string renewed = db.text("SELECT epoch FROM capability_change_state WHERE id = 1");
  EXPECT_NE(renewed, epoch);
  // The epoch is 48 lowercase hex digits, the text of 24 bytes.
  EXPECT_EQ(renewed.size(), 48u);
  EXPECT_EQ(renewed.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The rebuild starts and ends its own transaction, and leaves none open on the connection.
  EXPECT_FALSE(db.conn.in_transaction());
}

TEST(ProjectionRebuild, BothRefuseWhileTheLogIsIncomplete) {
  VerifyFixture f;
  f.exec("INSERT INTO sync_profile (id, log_complete, updated_at) VALUES (1, 0, 't')");
  const CommandError incomplete("sync/log-incomplete", "the event log is still being backfilled from the relay");
  EXPECT_EQ(error_of([&] { f.db.with([](sql::Connection& conn) { rebuild_projections_tx(conn); }); }), incomplete);
  EXPECT_EQ(error_of([&] { f.verify(); }), incomplete);
  // The refusal comes before any table is cleared, so the projected rows survive it.
  EXPECT_EQ(f.text("SELECT group_concat(id) FROM collections"), "c1,c2,c3");
}

TEST(ProjectionVerify, NoDriftAfterARebuildAndNothingChanges) {
  VerifyFixture f;
  f.db.with([](sql::Connection& conn) { rebuild_projections_tx(conn); });
  // Set after the rebuild, which would have cleared it. Verification replays the log too, yet must
  // leave both this flag and the epoch as they were.
  f.exec("UPDATE sync_profile SET projections_stale = 1");
  const std::string epoch = f.text("SELECT epoch FROM capability_change_state");

  const ProjectionVerification v = f.verify();
  // Four events are three collections and one message; consistent means the drift list is empty.
  EXPECT_EQ(v, (ProjectionVerification{true, 4, {}}));
  EXPECT_EQ(json::encode_json_text(v), R"({"consistent":true,"eventsReplayed":4,"drift":[]})");
  EXPECT_EQ(f.text("SELECT epoch FROM capability_change_state"), epoch);
  EXPECT_EQ(f.text("SELECT CAST(projections_stale AS TEXT) FROM sync_profile"), "1");
}

TEST(ProjectionVerify, AChangedRowShowsOnBothSides) {
  VerifyFixture f;
  // Rows are compared as whole texts, not matched by id. One edited row therefore counts twice:
  // its new text exists only in the live table, its old text only in the replayed one.
  f.exec("UPDATE collections SET name = 'Renamed' WHERE id = 'c2'");
  const ProjectionVerification v = f.verify();
  ASSERT_EQ(v.drift.size(), 1u);
  EXPECT_FALSE(v.consistent);
  // `created_at` comes from the event's wall time, 20 ms, and the keys of a row text are in
  // alphabetical order.
  EXPECT_EQ(v.drift[0], (ProjectionDrift{"collections", 1, 1,
                                         {R"(only-live: {"created_at":"1970-01-01T00:00:00.020Z","id":"c2","name":"Renamed"})",
                                          R"(only-replayed: {"created_at":"1970-01-01T00:00:00.020Z","id":"c2","name":"Shelf"})"}}));
  // Verification rolled its replay back: the changed row is still there.
  EXPECT_EQ(f.text("SELECT name FROM collections WHERE id = 'c2'"), "Renamed");
  EXPECT_EQ(json::encode_json_text(v).substr(0, 96),
            R"({"consistent":false,"eventsReplayed":4,"drift":[{"table":"collections","onlyLive":1,"onlyReplaye)");
}

TEST(ProjectionVerify, ExtraRowsCountWithMultiplicityAndSampleTheSmallestTwo) {
  VerifyFixture f;
  // The deleted collection comes back in the replay and counts as only replayed. The five reading
  // rows have no event behind them and count as only live.
  f.exec("DELETE FROM collections WHERE id = 'c3';"
         "INSERT INTO reading_time_daily (book_id, local_day, ms) VALUES ('b', '2026-01-01', 5), "
         "('b', '2026-01-02', 5), ('b', '2026-01-03', 5), ('b', '2026-01-04', 5), ('a', '2026-01-05', 5);");
  const ProjectionVerification v = f.verify();
  ASSERT_EQ(v.drift.size(), 2u);
  EXPECT_EQ(v.drift[0].table, "collections");  // the order of the verified table list
  EXPECT_EQ(v.drift[0].only_live, 0u);
  EXPECT_EQ(v.drift[0].only_replayed, 1u);
  EXPECT_EQ(v.drift[1].table, "reading_time_daily");
  EXPECT_EQ(v.drift[1].only_live, 5u);
  EXPECT_EQ(v.drift[1].only_replayed, 0u);
  // Samples are the smallest row texts, not the first inserted. Book `a` leads although it was
  // inserted last and has the latest day, because `book_id` comes before `local_day` in the text.
  // The count still says five while only two are shown.
  EXPECT_EQ(v.drift[1].samples, (std::vector<std::string>{
                                    R"(only-live: {"book_id":"a","local_day":"2026-01-05","ms":5})",
                                    R"(only-live: {"book_id":"b","local_day":"2026-01-01","ms":5})"}));
}

TEST(ProjectionVerify, IdenticalRowsShareOneSample) {
  // A row set maps each row text to how often it occurs. Four live copies against one replayed
  // leave three extra, and the equal counts of the second text cancel out.
  RowMultiset live = {{"{\"a\":1}", 4}, {"{\"b\":1}", 1}};
  RowMultiset replayed = {{"{\"a\":1}", 1}, {"{\"b\":1}", 1}};
  const auto drift = compare_projection_rows("t", live, replayed);
  ASSERT_TRUE(drift);
  // Three extra rows with the same text give one sample, so the sample list can be shorter than
  // the count suggests.
  EXPECT_EQ(*drift, (ProjectionDrift{"t", 3, 0, {"only-live: {\"a\":1}"}}));
  EXPECT_EQ(compare_projection_rows("t", replayed, replayed), std::nullopt);
}

TEST(ProjectionVerify, MessageBookkeepingIsNotDrift) {
  VerifyFixture f;
  // Changes values the comparison must ignore: a message's parts and sequence number, a
  // conversation's update time, and a message that carries an error and has no event in the log.
  f.exec("UPDATE ai_messages SET parts_json = '[1]', seq = 99;"
         "UPDATE ai_conversations SET updated_at = 'later';"
         "INSERT INTO ai_messages (id, conversation_id, role, seq, content, created_at, error) "
         "VALUES ('failed', 'k1', 'assistant', 2, '', 't', 'timeout');");
  EXPECT_TRUE(f.verify().consistent);
  // The counter-check: the content of a message is compared, so the leniency above does not hide a
  // real change.
  f.exec("UPDATE ai_messages SET content = 'changed' WHERE id = 'm1'");
  const auto v = f.verify();
  ASSERT_EQ(v.drift.size(), 1u);
  EXPECT_EQ(v.drift[0].table, "ai_messages");
}

TEST(ProjectionDigest, CanonicalRowTexts) {
  ReplayDatabase db;
  db.conn.exec("CREATE TABLE probe (z TEXT, a INTEGER, r REAL, n, b BLOB, skip TEXT)");
  // Column `n` is a literal NULL, so parameter 4 is the blob and not the fourth column.
  auto insert = db.conn.prepare("INSERT INTO probe VALUES (?1, ?2, ?3, NULL, ?4, 'x')");
  const std::vector<std::uint8_t> bytes_a = {1, 2, 3}, bytes_b = {9, 9, 9};
  // The lone 0xFF is not valid UTF-8 and comes out as the replacement character, while the two
  // bytes of é before it are kept.
  insert.bind(1, std::string_view("caf\xC3\xA9 \xFF")).bind(2, std::int64_t{-7}).bind(3, 0.1).bind_blob(4, bytes_a).run();
  // SQLite refuses new bindings on a statement that has been stepped but not reset.
  insert.reset();
  // JSON has no infinity, so this value is written as null, just like the real NULL in `n`.
  insert.bind(1, std::string_view("same")).bind(2, std::int64_t{1}).bind(3, std::numeric_limits<double>::infinity())
      .bind_blob(4, bytes_a).run();
  insert.reset();
  insert.bind(1, std::string_view("same")).bind(2, std::int64_t{1}).bind(3, std::numeric_limits<double>::infinity())
      .bind_blob(4, bytes_b).run();

  constexpr std::array<std::string_view, 1> excluded = {"skip"};
  // Three rows give two texts. The last two differ only in blob bytes of equal length, so they
  // fall together with a count of 2. The excluded column appears in neither.
  const RowMultiset rows = digest_projection_table(db.conn, VerifiedProjectionTable{"probe", excluded, std::nullopt});
  EXPECT_EQ(rows, (RowMultiset{
                      {R"({"a":-7,"b":"<blob 3 bytes>","n":null,"r":0.1,"z":"café �"})", 1},
                      // Blobs of equal length compare equal.
                      {R"({"a":1,"b":"<blob 3 bytes>","n":null,"r":null,"z":"same"})", 2},
                  }));
  // The condition limits which rows are read: only the row with -7 passes, leaving one text
  // instead of two.
  const RowMultiset filtered =
      digest_projection_table(db.conn, VerifiedProjectionTable{"probe", excluded, "a < 0"});
  EXPECT_EQ(filtered.size(), 1u);
}

}  // namespace
}  // namespace qm::events
