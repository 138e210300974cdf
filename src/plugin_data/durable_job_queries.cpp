/*
 * Binds the owner, and where needed the job id, to prepared statements over the jobs table and
 * reads the columns by position, so these indexes have to change together with the select lists.
 * Lookups of one job answer an empty optional when nothing matches.
 */
#include "plugin_data/durable_job_queries.h"

namespace qm::plugin_data {

std::optional<DurableJobRow> query_durable_job_row(sql::Statement& st, std::string_view owner, std::string_view id) {
  return db::query_row_optional(st, {owner, id}, [](const db::Row& r) {
    return DurableJobRow{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)};
  });
}

std::optional<DurableJobStamp> query_durable_job_stamp(sql::Statement& st, std::string_view owner, std::string_view id) {
  return db::query_row_optional(st, {owner, id},
                            [](const db::Row& r) { return DurableJobStamp{r.text(0), r.text(1), r.text(2)}; });
}

DurableJobsUsage query_durable_jobs_usage(sql::Statement& st, std::string_view owner) {
  // An owner without jobs still gets a row, {0, 0}.
  return db::query_row(st, {owner}, [](const db::Row& r) { return DurableJobsUsage{r.integer(0), r.integer(1)}; });
}

// If no job has this id, nothing is excluded and the result is the owner's full size.
std::int64_t query_other_durable_jobs_size(sql::Statement& st, std::string_view owner, std::string_view id) {
  return db::query_row(st, {owner, id}, [](const db::Row& r) { return r.integer(0); });
}

std::string map_durable_job_id_row(const db::Row& row) { return row.text(0); }
std::string map_agent_job_owner_row(const db::Row& row) { return row.text(0); }

}  // namespace qm::plugin_data
