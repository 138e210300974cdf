// The checkpoint store's reads over a real database: the checkpoint rows in their orders, the push-state
// counts and the snapshot reads.
#include "sync/checkpoint_queries.h"

#include <gtest/gtest.h>

#include "db/schema_queries.h"
#include "json/encode.h"
#include "support/replay_test_support.h"

namespace qm::sync {
namespace {

using events::Hlc;
using events::testing::error_of;
using events::testing::make_event;
using events::testing::ReplayDatabase;

TEST(CheckpointQueries, CheckpointsNewestFirstWithTiesByLargerId) {
  ReplayDatabase db;
  EXPECT_EQ(query_newest_projection_checkpoint(db.conn, 53), std::nullopt);
  const auto a = db.add_checkpoint("a", Hlc{10, 0, "d"}, 4);
  const auto b = db.add_checkpoint("b", Hlc{10, 0, "d"});
  const auto c = db.add_checkpoint("c", Hlc{20, 0, "d"}, std::nullopt, 52);

  const auto newest = query_newest_projection_checkpoint(db.conn, 53);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, b);
  std::vector<std::int64_t> ids;
  for (const auto& cp : query_checkpoint_list(db.conn)) ids.push_back(cp.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{c, b, a}));

  const ProjectionCheckpoint by_blob = query_projection_checkpoint_by_blob(db.conn, "snapshot:a");
  EXPECT_EQ(json::encode_json_text(by_blob),
            R"({"id":)" + std::to_string(a) +
                R"(,"blobKey":"snapshot:a","schemaVersion":53,"hlc":{"wallMs":10,"counter":0,"deviceId":"d"},)"
                R"("remoteSeq":4,"eventCount":0,"byteSize":3,"origin":"local","published":false,)"
                R"("createdAt":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(error_of([&] { query_projection_checkpoint_by_blob(db.conn, "snapshot:none"); }),
            CommandError("db/error", "Query returned no rows"));
}

TEST(CheckpointQueries, CheckpointsAfterAStampAreStrictlyLater) {
  ReplayDatabase db;
  db.add_checkpoint("at", Hlc{10, 0, "d"});
  const auto later = db.add_checkpoint("later", Hlc{10, 0, "e"}, 3);
  EXPECT_EQ(query_checkpoints_after_hlc(db.conn, Hlc{10, 0, "d"}),
            (std::vector<CheckpointStub>{{later, "snapshot:later", 3}}));
}

TEST(CheckpointQueries, PushStateCounts) {
  ReplayDatabase db;
  EXPECT_EQ(query_max_remote_event_seq(db.conn), std::nullopt);
  db.store({make_event("local", Hlc{1, 0, "d"})});  // a local event: pending
  events::in_log_transaction(db.conn, [&] {
    events::insert_domain_event(db.conn, make_event("bare", Hlc{2, 0, "r"}), true, std::nullopt);  // no sync row
    events::insert_domain_event(db.conn, make_event("synced", Hlc{3, 0, "r"}), true, 41);
  });
  EXPECT_EQ(query_max_remote_event_seq(db.conn), 41);
  EXPECT_EQ(query_unsynced_event_count(db.conn), 1);   // "local"
  EXPECT_EQ(query_unqueued_event_count(db.conn), 2);   // "bare" and "synced"
}

TEST(CheckpointQueries, SnapshotReads) {
  ReplayDatabase db;
  EXPECT_EQ(query_table_column_names(db.conn, "collections"), (std::vector<std::string>{"id", "name", "created_at"}));
  EXPECT_TRUE(query_table_column_names(db.conn, "no such\" table").empty());
  db.conn.exec("CREATE TABLE checkpoint_meta (key TEXT, value TEXT);"
               "INSERT INTO checkpoint_meta VALUES ('schema_version', '53'), ('format', '1');");
  EXPECT_EQ(query_checkpoint_meta(db.conn),
            (std::map<std::string, std::string>{{"format", "1"}, {"schema_version", "53"}}));
  db.conn.exec("INSERT INTO checkpoint_meta VALUES ('remote_seq', NULL)");
  EXPECT_EQ(error_of([&] { query_checkpoint_meta(db.conn); }).code, "db/error");
  EXPECT_EQ(db::quote_sql_identifier("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace qm::sync
