// The shared statements over `durable_jobs`, the persisted plans and checkpoints of agent and plugin
// jobs (one row per owner and id): the job row, the owner's usage and the size of its other jobs for the
// job quotas, and the row conversions of the job page and of the agent owners with pending work.
//
// Each is bound to its SQL text below; the caller prepares that statement (except where a function
// takes the connection), binds nothing itself and finalizes it afterwards. They run in the query frame
// on the caller's connection under the database lock; failures are the frame's CommandErrors. The sums
// are byte lengths of the stored texts (SQLite's length() of a text counts characters, which would let
// an owner's non-ASCII jobs pass the byte quotas they are compared with).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.h"
#include "db/query.h"

namespace qm::plugin_data {

inline constexpr std::string_view kDurableJobRowSql =
    "SELECT plan_json,state_json,revision,created_at,updated_at FROM durable_jobs WHERE owner=?1 AND id=?2";
// The same row's revision and times alone: what a write changes besides the texts it wrote itself.
inline constexpr std::string_view kDurableJobStampSql =
    "SELECT revision,created_at,updated_at FROM durable_jobs WHERE owner=?1 AND id=?2";
// The same row without its state text: the rowid that reaches the state through incremental I/O and
// whether the state is TEXT (typeof() reads only the type, not the megabytes behind it).
inline constexpr std::string_view kDurableJobRowBesideStateSql =
    "SELECT rowid,plan_json,revision,created_at,updated_at,typeof(state_json)='text' FROM durable_jobs "
    "WHERE owner=?1 AND id=?2";
inline constexpr std::string_view kDurableJobsUsageSql =
    "SELECT count(*),COALESCE(sum(length(CAST(plan_json AS BLOB))+length(CAST(state_json AS BLOB))),0) "
    "FROM durable_jobs WHERE owner=?1";
inline constexpr std::string_view kOtherDurableJobsSizeSql =
    "SELECT COALESCE(sum(length(CAST(plan_json AS BLOB))+length(CAST(state_json AS BLOB))),0) "
    "FROM durable_jobs WHERE owner=?1 AND id<>?2";
inline constexpr std::string_view kDurableJobIdPageSql =
    "SELECT id FROM durable_jobs WHERE owner=?1 ORDER BY created_at DESC,id DESC LIMIT ?2 OFFSET ?3";
inline constexpr std::string_view kAgentJobOwnersSql =
    "SELECT DISTINCT owner FROM durable_jobs WHERE owner LIKE 'agent:%' AND "
    "json_extract(state_json,'$.status') IN ('queued','running') ORDER BY owner LIMIT 256";

struct DurableJobRow {
  std::string plan_json;
  std::string state_json;
  std::string revision;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const DurableJobRow&, const DurableJobRow&) = default;
};

struct DurableJobStamp {
  std::string revision;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const DurableJobStamp&, const DurableJobStamp&) = default;
};

struct DurableJobsUsage {
  std::int64_t jobs = 0;
  std::int64_t size = 0;  // summed plan and state bytes
  friend bool operator==(const DurableJobsUsage&, const DurableJobsUsage&) = default;
};

// kDurableJobRowSql; absent when the job does not exist.
std::optional<DurableJobRow> query_durable_job_row(sql::Statement& st, std::string_view owner, std::string_view id);
// kDurableJobStampSql; absent when the job does not exist.
std::optional<DurableJobStamp> query_durable_job_stamp(sql::Statement& st, std::string_view owner, std::string_view id);
// kDurableJobsUsageSql.
DurableJobsUsage query_durable_jobs_usage(sql::Statement& st, std::string_view owner);
// kOtherDurableJobsSizeSql: the owner's jobs other than `id`.
std::int64_t query_other_durable_jobs_size(sql::Statement& st, std::string_view owner, std::string_view id);
// Rows of kDurableJobIdPageSql (newest first, ties by id descending) and of kAgentJobOwnersSql.
std::string map_durable_job_id_row(const db::Row& row);
std::string map_agent_job_owner_row(const db::Row& row);

}  // namespace qm::plugin_data