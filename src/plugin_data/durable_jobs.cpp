#include "plugin_data/durable_jobs.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "core/command_error.h"
#include "core/transaction.h"
#include "core/utf8.h"
#include "db/query.h"
#include "db/row_text.h"
#include "json/decode_error.h"
#include "json/readable_text.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "plugin_data/job_source.h"
#include "plugin_data/job_state_memo.h"

namespace qm::plugin_data {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxDispatchIdBytes = 128;

[[noreturn]] void refuse(std::string message) { throw CommandError::jobs_invalid_plan(std::move(message)); }

[[noreturn]] void storage_full() { throw CommandError::jobs_quota_exceeded("Job storage is full"); }

void check_job_identity(std::string_view owner, std::string_view id) {
  if (owner.empty() || owner.size() > kMaxJobOwnerBytes || id.empty() || id.size() > kMaxJobIdBytes)
    refuse("Invalid job identity");
}

// The member `key` of an object; nullptr when absent or when `v` is no object.
const Json* member_of(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_text(const Json* v, std::string_view text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }

std::optional<std::uint64_t> non_negative_integer(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Both absent, or both present and equal as JSON values.
bool same_member(const Json* a, const Json* b) {
  if (!a || !b) return a == b;
  return json::value_equal(*a, *b);
}

// What a writer of a value given by the caller returns; its failure is "internal".
template <class Write>
auto written(Write write) -> decltype(write()) {
  try {
    return write();
  } catch (const std::exception& e) {
    throw map_json_error(e.what());
  }
}

// Compact JSON text of a value given by the caller (keys in ascending byte order).
std::string compact_text(const Json& v) {
  return written([&] { return json::write_json(v); });
}

constexpr std::array<std::string_view, 7> kStatuses = {"queued", "running",   "paused",   "failed",
                                                       "needs-attention", "completed", "cancelled"};
constexpr std::array<std::string_view, 4> kPhases = {"prepared", "dispatching", "settled", "unknown"};

template <std::size_t N>
bool is_one_of(const Json* v, const std::array<std::string_view, N>& names) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  for (auto name : names)
    if (s == name) return true;
  return false;
}

void check_plan(const Json& plan) {
  const Json* steps = member_of(plan, "steps");
  if (!steps || !steps->is_array()) refuse("Missing job steps");
  if (steps->empty() || steps->size() > kMaxJobPlanSteps) refuse("Invalid job plan");
  const Json* title = member_of(plan, "title");
  if (!title || !title->is_string()) refuse("Invalid job plan");
  const auto& text = title->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxJobTitleBytes) refuse("Invalid job plan");
}

// The rules a new state must meet against the stored job, in the order their failures are reported
// (the revision and the size are checked by the caller). N is the new "nextStep", P the stored one, S
// the number of plan steps.
void check_checkpoint(const DurableJob& stored, const Json& state) {
  const Json& old = stored.state;
  if (!same_member(member_of(state, "source"), member_of(old, "source"))) refuse("Job source is immutable");

  const auto next = non_negative_integer(member_of(state, "nextStep"));
  if (!next) refuse("Missing next step");
  const Json* results = member_of(state, "results");
  if (!results || !results->is_array()) refuse("Missing step receipts");
  const Json* status = member_of(state, "status");
  if (!status || !status->is_string()) refuse("Missing job status");

  const Json* plan_steps = member_of(stored.plan, "steps");
  const std::uint64_t steps = plan_steps && plan_steps->is_array() ? plan_steps->size() : 0;
  const std::uint64_t previous = non_negative_integer(member_of(old, "nextStep")).value_or(0);
  const std::uint64_t n = *next;
  const Json* old_results = member_of(old, "results");
  const Json* old_status = member_of(old, "status");
  bool valid = n <= steps && n >= previous && n <= previous + 1 && results->size() == n &&
               old_results && old_results->is_array() && old_results->size() == previous &&
               is_one_of(status, kStatuses) && (!is_text(status, "completed") || n == steps) &&
               !is_text(old_status, "completed") && !is_text(old_status, "cancelled");
  for (std::uint64_t i = 0; valid && i < previous; ++i)
    valid = json::value_equal((*results)[i], (*old_results)[i]);
  if (!valid) refuse("Invalid job checkpoint transition");

  const Json* action = member_of(state, "requestedAction");
  if (action && !action->is_null() && !is_text(action, "cancel") && !is_text(action, "pause"))
    refuse("Invalid job control request");
  if (is_text(member_of(old, "requestedAction"), "cancel") && !is_text(action, "cancel"))
    refuse("Cancellation cannot be cleared");

  const Json* attempt = member_of(state, "attempt");
  if (!attempt) refuse("Missing attempt");
  if (!attempt->is_null()) {
    const Json* dispatch_id = member_of(*attempt, "dispatchId");
    if (n >= steps || non_negative_integer(member_of(*attempt, "stepIndex")) != n || !dispatch_id ||
        !dispatch_id->is_string() || dispatch_id->get_ref<const std::string&>().empty() ||
        dispatch_id->get_ref<const std::string&>().size() > kMaxDispatchIdBytes ||
        !is_one_of(member_of(*attempt, "phase"), kPhases))
      refuse("Invalid dispatch checkpoint");
    const Json* phase = member_of(*attempt, "phase");
    if (is_text(status, "cancelled") && !is_text(phase, "settled") && !is_text(phase, "prepared"))
      refuse("Unknown dispatch cannot be marked cancelled");
  }

  if (n == previous + 1) {
    const Json* old_attempt = member_of(old, "attempt");
    const bool dispatched =
        old_attempt && !old_attempt->is_null() && !is_text(member_of(*old_attempt, "phase"), "prepared");
    if (!attempt->is_null() || !dispatched) refuse("Completion requires a dispatched attempt");
  }

  for (std::uint64_t i = 0; i < n; ++i) {
    const Json& result = (*results)[i];
    const Json* step_id = member_of(result, "stepId");
    const Json* plan_id = member_of((*plan_steps)[i], "id");
    const Json null_value;
    if (!json::value_equal(step_id ? *step_id : null_value, plan_id ? *plan_id : null_value) ||
        !member_of(result, "receipt"))
      refuse("Receipt does not match plan step");
  }
}

// A stored JSON text as a value; one that is not JSON is "internal" with the reader's message.
template <class Parse>
Json parse_stored(std::string_view text, Parse parse) {
  try {
    return parse(text);
  } catch (const json::DecodeError& e) {
    throw map_json_error(e.text());
  }
}

// The stored row of a job with its plan parsed and its state text turned into a value by `parse_state`.
template <class ParseState>
std::optional<DurableJob> read_job(sql::Connection& conn, std::string_view owner, std::string_view id,
                                   ParseState parse_state) {
  check_job_identity(owner, id);
  sql::CachedStatement st = db::prepare_cached_statement(conn, plugin_data::kDurableJobRowSql);
  return db::query_row_optional(*st, {owner, id}, [&](const db::Row& row) {
    DurableJob job{std::string(owner), std::string(id), {}, {}, row.text(2), row.text(3), row.text(4)};
    // Parsed and dropped, so read in place.
    const std::string_view plan_text = db::text_view(row, 0);
    const std::string_view state_text = db::text_view(row, 1);
    job.plan = parse_stored(plan_text, json::parse_json);
    job.state = parse_stored(state_text, parse_state);
    return job;
  });
}

Json parse_whole_state(std::string_view text) { return json::parse_json(text); }

// The members of a stored state that the checkpoint rules read. A state is mostly what the web
// application keeps between steps; those members are checked as JSON and skipped, not built into a
// tree, so a checkpoint does not pay for parsing what it never looks at. A state that is no object has
// none of them (a null value answers every member lookup with none).
constexpr std::array<std::string_view, 6> kCheckedStateMembers = {"attempt", "nextStep", "requestedAction",
                                                                  "results", "source",   "status"};

Json parse_checked_state_members(std::string_view text) {
  json::Reader r(text);
  if (r.peek_value_start() != '{') {
    r.skip_value();
    r.finish();
    return Json();
  }
  Json members = Json::object();
  r.begin_nested();
  for (bool first = true; r.next_key(first);) {
    const bool checked = std::ranges::find(kCheckedStateMembers, r.key()) != kCheckedStateMembers.end();
    std::string name(checked ? r.key() : std::string_view());
    r.object_colon();
    // A repeated member keeps its last value, as a whole read does.
    if (checked) members[std::move(name)] = r.read_value<Json>();
    else r.skip_value();
  }
  r.end_map();
  r.end_nested();
  r.finish();
  return members;
}

// The checked members of a state as a read of its compact text gives them (a NaN, for one, reads back
// as null): each member is written and read again on its own, which costs what those members weigh,
// not what the whole state does.
Json checked_state_members(const Json& state) {
  Json members = Json::object();
  for (const std::string_view name : kCheckedStateMembers)
    if (const Json* m = member_of(state, name)) members[std::string(name)] = json::parse_json(json::write_json(*m));
  return members;
}

// The job with its stored state's checked members, taken from `entry` (the memo's entry of this job)
// when the state the last checkpoint of this job wrote is still stored byte for byte; absent when it is
// not (or when there is no entry or no such row), and the caller reads the row the ordinary way. The
// plan is read and parsed as always.
std::optional<DurableJob> read_remembered_job(sql::Connection& conn, const JobStateMemo::Entry* entry,
                                              std::string_view owner, std::string_view id) {
  if (!entry) return std::nullopt;
  sql::CachedStatement st = db::prepare_cached_statement(conn, plugin_data::kDurableJobRowBesideStateSql);
  const auto remembered = [&](const db::Row& row) -> std::optional<DurableJob> {
    const bool stored_as_text = row.integer(5) != 0;
    if (!stored_as_text || !stored_job_state_is(conn, row.integer(0), entry->text)) return std::nullopt;
    DurableJob job{std::string(owner), std::string(id), {}, entry->members, row.text(2), row.text(3), row.text(4)};
    job.plan = parse_stored(db::text_view(row, 1), json::parse_json);
    return job;
  };
  return db::query_row_optional(*st, {owner, id}, remembered).value_or(std::nullopt);
}

// The checkpoint's UPDATE, with the state text bound where it lies: SQLite would otherwise copy
// megabytes only to drop them after the step. The reset clears the binding before the text can go
// (on a failure the cached statement's return does).
void write_state(sql::Statement& update, std::string_view owner, std::string_view id, const std::string& text) {
  update.bind(1, owner).bind(2, id);
  if (const int rc = sqlite3_bind_text64(update.handle(), 3, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
      rc != SQLITE_OK)
    update.connection().fail(rc);
  update.run();
  update.reset();
}

}  // namespace

std::optional<DurableJob> read_durable_job(sql::Connection& conn, std::string_view owner, std::string_view id) {
  return read_job(conn, owner, id, parse_whole_state);
}

plugin_data::DurableJobsUsage measure_durable_jobs(sql::Connection& conn, std::string_view owner) {
  sql::Statement st = db::prepare_statement(conn, plugin_data::kDurableJobsUsageSql);
  return plugin_data::query_durable_jobs_usage(st, owner);
}

std::int64_t measure_other_durable_jobs(sql::Connection& conn, std::string_view owner, std::string_view id) {
  // Every checkpoint asks: the statement is kept with the connection.
  sql::CachedStatement st = db::prepare_cached_statement(conn, plugin_data::kOtherDurableJobsSizeSql);
  return plugin_data::query_other_durable_jobs_size(*st, owner, id);
}

DurableJob create_durable_job(sql::Connection& conn, std::string_view owner, std::string_view id,
                              const Json& plan, const std::optional<Json>& given_source) {
  check_job_identity(owner, id);
  const Json* source = given_source && !given_source->is_null() ? &*given_source : nullptr;
  if (source) check_job_source(*source);
  check_plan(plan);
  const std::string plan_text = compact_text(plan);
  if (plan_text.size() > kMaxJobPlanBytes) refuse("Job plan exceeds 1 MiB");

  return sql::in_immediate_transaction(conn, [&] {
    if (std::optional<DurableJob> existing = read_durable_job(conn, owner, id)) {
      // A repeated create (a retry after a lost reply) answers the job as it now stands; it writes
      // nothing, so the quota does not apply to it.
      if (json::value_equal(existing->plan, plan) && same_member(member_of(existing->state, "source"), source))
        return std::move(*existing);
      refuse("Job identity was used for another plan or source");
    }
    const plugin_data::DurableJobsUsage usage = measure_durable_jobs(conn, owner);
    Json state = {{"attempt", nullptr}, {"errorCode", nullptr}, {"nextStep", 0},
                  {"results", Json::array()}, {"status", "queued"}};
    if (source) state["source"] = *source;
    const std::string state_text = compact_text(state);
    if (usage.jobs >= kMaxJobsPerOwner ||
        usage.size + static_cast<std::int64_t>(plan_text.size() + state_text.size()) > kMaxJobStorageBytes)
      storage_full();
    sql::Statement insert = db::prepare_statement(
        conn,
        "INSERT INTO durable_jobs(owner,id,plan_json,state_json,revision,created_at,updated_at) "
        "VALUES (?1,?2,?3,?4,lower(hex(randomblob(16))),strftime('%Y-%m-%dT%H:%M:%fZ','now'),"
        "strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
    db::execute(insert, {owner, id, plan_text, state_text});
    std::optional<DurableJob> created = read_durable_job(conn, owner, id);
    if (!created) refuse("Job creation lost its row");
    return std::move(*created);
  });
}

DurableJob checkpoint_durable_job(sql::Connection& conn, std::string_view owner, std::string_view id,
                                  std::string_view expected_revision, Json state) {
  check_job_identity(owner, id);
  // The memo's entry of this job, looked up once: it stands in for the stored state below when its bytes
  // are still the stored ones (checked inside the transaction), and it sizes the new text. A job's next
  // state is mostly its last one with a little more: room for the text is made once, from the size of the
  // last text, with a margin for growth and for the writer's room for a string's escapes.
  const std::shared_ptr<const JobStateMemo::Entry> last = job_state_memo().find(owner, id);
  const std::size_t room = last ? last->text.size() + last->text.size() / 8 + 64 * 1024 : 0;
  json::ReadableText given = written([&] { return json::write_readable_json(state, room); });
  const std::string& state_text = given.text;
  if (state_text.size() > kMaxJobStateBytes) refuse("Job checkpoint exceeds 4 MiB");

  return sql::in_immediate_transaction(conn, [&] {
    std::optional<DurableJob> stored = read_remembered_job(conn, last.get(), owner, id);
    if (!stored) stored = read_job(conn, owner, id, parse_checked_state_members);
    if (!stored) throw CommandError::jobs_not_found("Job not found");
    if (stored->revision != expected_revision) throw CommandError::jobs_conflict("Job checkpoint changed");
    check_checkpoint(*stored, state);
    const std::int64_t others = measure_other_durable_jobs(conn, owner, id);
    const std::size_t plan_bytes = compact_text(stored->plan).size();
    if (others + static_cast<std::int64_t>(state_text.size() + plan_bytes) > kMaxJobStorageBytes) storage_full();
    sql::CachedStatement update = db::prepare_cached_statement(
        conn,
        "UPDATE durable_jobs SET state_json=?3,revision=lower(hex(randomblob(16))),"
        "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE owner=?1 AND id=?2");
    write_state(*update, owner, id, state_text);
    // The row read back gives the new revision and time; its texts are the plan parsed above and the
    // state just written from `state`, so they are neither read nor parsed a second time.
    sql::CachedStatement row = db::prepare_cached_statement(conn, plugin_data::kDurableJobStampSql);
    std::optional<plugin_data::DurableJobStamp> stamp = plugin_data::query_durable_job_stamp(*row, owner, id);
    if (!stamp) refuse("Checkpoint lost its row");
    // Should the commit still fail, the stored text is not this one and the entry is simply not used.
    if (given.readable)
      job_state_memo().remember({std::string(owner), std::string(id), std::move(given.text), checked_state_members(state)});
    else
      job_state_memo().forget(owner, id);
    return DurableJob{std::string(owner),        std::string(id),
                      std::move(stored->plan),   std::move(state),
                      std::move(stamp->revision), std::move(stamp->created_at),
                      std::move(stamp->updated_at)};
  });
}

void check_durable_job_page(std::string_view owner, std::uint64_t limit, std::uint64_t offset) {
  if (owner.empty() || owner.size() > kMaxJobOwnerBytes) refuse("Invalid job identity");
  if (limit < 1 || limit > kMaxJobPageLimit || offset > kMaxJobPageOffset) refuse("Invalid job page");
}

std::vector<DurableJob> list_durable_jobs(sql::Connection& conn, std::string_view owner, std::uint64_t limit,
                                          std::uint64_t offset) {
  return sql::in_rolled_back_transaction(conn, [&] {
    sql::Statement page = db::prepare_statement(conn, plugin_data::kDurableJobIdPageSql);
    const std::vector<std::string> ids = db::query_rows(page, {owner, limit, offset}, plugin_data::map_durable_job_id_row);
    return job_page_rows(std::span<const std::string>(ids),
                         [&](const std::string& job_id) { return read_durable_job(conn, owner, job_id); });
  });
}

std::vector<std::string> list_agent_job_owners(sql::Connection& conn) {
  sql::Statement st = db::prepare_statement(conn, plugin_data::kAgentJobOwnersSql);
  return db::query_rows(st, {}, plugin_data::map_agent_job_owner_row);
}

}  // namespace qm::plugin_data
