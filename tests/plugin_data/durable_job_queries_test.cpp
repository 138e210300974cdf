// The shared statements over durable jobs and atomic receipts, on a real database.
#include "plugin_data/durable_job_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atomic/atomic_receipt_queries.h"
#include "db/database.h"
#include "db/query.h"
#include "support/test_support.h"

namespace qm::plugin_data {
namespace {

// Members are built in declaration order: the directory first, then the database opened inside it,
// then the reference into that database. Moving conn above opened would bind it to an object that
// does not exist yet. GoogleTest builds a new fixture per test, so rows do not carry over.
struct JobsDb : ::testing::Test {
  testing_support::TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;

  // Inserts the row by plain SQL, past the store's own checks, so free text such as "t" can stand
  // as a date. The plan is the last parameter because it has a default, yet it binds as ?5 in the
  // second text column; ?4 fills both dates.
  void job(std::string owner, std::string id, std::string state, std::string created, std::string plan = "{}") {
    sql::Statement st = conn.prepare(
        "INSERT INTO durable_jobs (owner,id,plan_json,state_json,revision,created_at,updated_at) "
        "VALUES (?1,?2,?5,?3,'r',?4,?4)");
    db::execute(st, {owner, id, state, created, plan});
  }
  std::vector<std::string> ids(std::string_view sql, db::Params params) {
    sql::Statement st = conn.prepare(sql);
    return db::query_rows(st, params, map_durable_job_id_row);
  }
};

TEST_F(JobsDb, UsageAndOtherJobsOfAnOwner) {
  sql::Statement usage = conn.prepare(kDurableJobsUsageSql);
  sql::Statement others = conn.prepare(kOtherDurableJobsSizeSql);
  EXPECT_EQ(query_durable_jobs_usage(usage, "o"), (DurableJobsUsage{0, 0}));
  job("o", "a", R"({"status":"queued"})", "2024-01-01");
  EXPECT_EQ(query_other_durable_jobs_size(others, "o", "a"), 0);
  job("o", "b", "{}", "2024-01-01");
  // Job a gives 2 for {} and 19 for {"status":"queued"}; job b gives 2 for each of its two texts.
  EXPECT_EQ(query_durable_jobs_usage(usage, "o"), (DurableJobsUsage{2, 2 + 19 + 2 + 2}));
  EXPECT_EQ(query_other_durable_jobs_size(others, "o", "b"), 2 + 19);
  // Sizes are bytes: "é" and "日" are one character each but two and three bytes.
  job("o", "c", "{}", "2024-01-01", "{\"title\":\"\xC3\xA9\xE6\x97\xA5\"}");
  // The new plan is 17 bytes: 12 of ASCII, 2 for the first letter and 3 for the second. Counted in
  // characters it would be 14.
  EXPECT_EQ(query_durable_jobs_usage(usage, "o"), (DurableJobsUsage{3, 2 + 19 + 2 + 2 + 17 + 2}));
  EXPECT_EQ(query_other_durable_jobs_size(others, "o", "a"), 2 + 2 + 17 + 2);

  sql::Statement row = conn.prepare(kDurableJobRowSql);
  EXPECT_EQ(query_durable_job_row(row, "o", "a"),
            (DurableJobRow{"{}", R"({"status":"queued"})", "r", "2024-01-01", "2024-01-01"}));
  EXPECT_FALSE(query_durable_job_row(row, "o", "zz").has_value());
}

TEST_F(JobsDb, PagesNewestFirstAndListsAgentOwners) {
  job("o", "a", "{}", "2024-01-01");
  job("o", "b", "{}", "2024-01-01");
  job("o", "c", "{}", "2024-01-02");
  // Jobs a and b share a date, so the id decides between them, in descending order.
  EXPECT_EQ(ids(kDurableJobIdPageSql, {"o", 10, 0}), (std::vector<std::string>{"c", "b", "a"}));
  // The parameters after the owner are limit, then offset: one row after skipping c.
  EXPECT_EQ(ids(kDurableJobIdPageSql, {"o", 1, 1}), (std::vector<std::string>{"b"}));

  job("agent:x", "j", R"({"status":"running"})", "t");
  job("AGENT:y", "j", R"({"status":"queued"})", "t");
  job("agent:done", "j", R"({"status":"finished"})", "t");
  job("plugin:p", "j", R"({"status":"queued"})", "t");
  sql::Statement st = conn.prepare(kAgentJobOwnersSql);
  // The prefix matches in either case, while the sort is by byte, which puts "A" before "a". The
  // finished job and the plugin's job drop out.
  EXPECT_EQ(db::query_rows(st, {}, map_agent_job_owner_row), (std::vector<std::string>{"AGENT:y", "agent:x"}));
}

TEST_F(JobsDb, ReceiptRowsAndHashes) {
  sql::Statement row = conn.prepare(atomic::kAtomicReceiptRowSql);
  EXPECT_FALSE(atomic::query_atomic_receipt_row(row, "o", "t").has_value());
  EXPECT_FALSE(atomic::query_atomic_receipt_hash(conn, "o", "t").has_value());
  EXPECT_EQ(atomic::query_atomic_receipts_size(conn, "o"), 0);
  sql::Statement ins = conn.prepare(
      "INSERT INTO atomic_receipts (owner,id,request_hash,metadata_json,receipt_json,revisions_json) "
      "VALUES ('o','t','h','\"\xC3\xA9\"','{}','[]')");
  ins.run();
  EXPECT_EQ(atomic::query_atomic_receipt_row(row, "o", "t"), (atomic::AtomicReceiptRow{"\"\xC3\xA9\"", "{}", "[]"}));
  EXPECT_EQ(atomic::query_atomic_receipt_hash(conn, "o", "t"), (atomic::AtomicReceiptHash{"h", "{}"}));
  // The quoted letter takes 4 bytes and the receipt {} takes 2. The hash and the revisions are not
  // part of the size; with them it would be 9.
  EXPECT_EQ(atomic::query_atomic_receipts_size(conn, "o"), 4 + 2);  // bytes: the é counts two
}

}  // namespace
}  // namespace qm::plugin_data
