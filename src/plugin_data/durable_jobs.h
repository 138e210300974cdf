// The durable job store: multi-step work of agents and plugins kept in `durable_jobs` so that it outlives
// a run. It keeps a job's plan, accepts a checkpoint of its state only when it follows the job's state
// machine (steps advance one at a time, finished results never change, a step finishes only after its
// dispatch, a stored cancel stays), hands out a new revision with every write and bounds each owner's
// jobs (256 jobs, 64 MiB).
//
// Every function takes the open connection of a caller that holds the `Db` lock; the two writers run
// their reads, checks and write in one "BEGIN IMMEDIATE" transaction and leave the table as it was when
// they fail. Failures are CommandErrors: "jobs/invalid-plan", "jobs/not-found", "jobs/conflict",
// "jobs/quota-exceeded" with the texts below, database failures as the query frame maps them, and
// "internal" for a stored text that is not JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.h"
#include "core/sqlite.h"
#include "db/listed_rows.h"
#include "json/record.h"
#include "plugin_data/durable_job_queries.h"

namespace qm::plugin_data {

inline constexpr std::size_t kMaxJobOwnerBytes = 512;
inline constexpr std::size_t kMaxJobIdBytes = 128;
inline constexpr std::size_t kMaxJobPlanBytes = 1'048'576;
inline constexpr std::size_t kMaxJobStateBytes = 4'194'304;
inline constexpr std::size_t kMaxJobPlanSteps = 32;
inline constexpr std::size_t kMaxJobTitleBytes = 640;
inline constexpr std::int64_t kMaxJobsPerOwner = 256;
inline constexpr std::int64_t kMaxJobStorageBytes = 67'108'864;
inline constexpr std::uint64_t kMaxJobPageLimit = 50;
inline constexpr std::uint64_t kMaxJobPageOffset = 256;

// One job as it leaves the store; plan and state are the parsed stored texts (objects sorted by key).
struct DurableJob {
  std::string owner;
  std::string id;
  nlohmann::json plan;
  nlohmann::json state;
  std::string revision;
  std::string created_at;
  std::string updated_at;
};

constexpr auto describe_record(json::RecordTag<DurableJob>) {
  using namespace qm::json;
  return record<DurableJob>("DurableJob", Unknown::ignore,
                            member("owner", &DurableJob::owner),
                            member("id", &DurableJob::id),
                            member("plan", &DurableJob::plan),
                            member("state", &DurableJob::state),
                            member("revision", &DurableJob::revision),
                            member("createdAt", &DurableJob::created_at),
                            member("updatedAt", &DurableJob::updated_at));
}

// The job of owner and id, absent when there is none. "Invalid job identity" for an owner not 1 to 512
// bytes or an id not 1 to 128 bytes, before anything is read.
std::optional<DurableJob> read_durable_job(sql::Connection& conn, std::string_view owner, std::string_view id);

// The durable jobs of one page of ids, each read with `read_durable_job(id)`: "jobs/invalid-plan" /
// "Job page lost its row" for a vanished job.
template <class Id, class Read>
auto job_page_rows(std::span<const Id> ids, Read&& read_durable_job) {
  return db::rows_of_listed_ids(ids, read_durable_job,
                                [] { return CommandError::jobs_invalid_plan("Job page lost its row"); });
}

// Creates the job in status "queued" with its plan ("steps": 1 to 32 elements, "title": 1 to 640 bytes,
// at most 1 MiB as compact JSON) and its optional source (check_job_source; none or JSON null for no
// source), and returns it as stored. The same owner and id with an equal plan and source (compared as
// JSON values, integers and floats apart) return the stored job unchanged and write nothing; another plan
// or source is "Job identity was used for another plan or source".
DurableJob create_durable_job(sql::Connection& conn, std::string_view owner, std::string_view id,
                              const nlohmann::json& plan, const std::optional<nlohmann::json>& source);

// Replaces the job's state when `expected_revision` is the stored revision ("jobs/conflict" otherwise)
// and the new state is a permitted move from the stored one; returns the job as stored afterwards, its
// state being `state` itself (a state can be megabytes: callers move it in).
DurableJob checkpoint_durable_job(sql::Connection& conn, std::string_view owner, std::string_view id,
                                  std::string_view expected_revision, nlohmann::json state);

// The owner's number of jobs and the byte size of their stored plans and states.
plugin_data::DurableJobsUsage measure_durable_jobs(sql::Connection& conn, std::string_view owner);
// The byte size of the stored plans and states of the owner's jobs other than `id`.
std::int64_t measure_other_durable_jobs(sql::Connection& conn, std::string_view owner, std::string_view id);

// The bounds of a page request, checked before any storage work: "Invalid job identity" for an owner not
// 1 to 512 bytes, then "Invalid job page" for a limit outside 1 to 50 or an offset above 256.
void check_durable_job_page(std::string_view owner, std::uint64_t limit, std::uint64_t offset);
// One page of the owner's jobs, newest first (ties by id descending), read in one snapshot that is
// rolled back afterwards; a job gone between the id query and its read is "Job page lost its row".
std::vector<DurableJob> list_durable_jobs(sql::Connection& conn, std::string_view owner, std::uint64_t limit,
                                          std::uint64_t offset);

// The owners beginning "agent:" (ASCII letters in either case) with at least one "queued" or "running"
// job, ascending, at most 256.
std::vector<std::string> list_agent_job_owners(sql::Connection& conn);

}  // namespace qm::plugin_data
