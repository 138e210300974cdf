// The durable job store on a real database: the identity, plan and source rules of a create, repeated
// creates, the per-owner quotas counted in bytes, the checkpoint state machine step by step, the page of
// an owner's jobs and the agent owners with pending work.
#include "plugin_data/durable_jobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db/query.h"
#include "json/value.h"
#include "json/writer.h"
#include "support/test_support.h"

namespace qm::plugin_data {
namespace {

using Json = nlohmann::json;
using testing_support::error_of;

using testing_support::kNoError;
// One error code covers refused identities, plans, sources, checkpoints and page bounds alike, so
// the message is what tells the rules apart in these tests.
CommandError invalid(const char* message) { return CommandError("jobs/invalid-plan", message); }

// Step ids run s0, s1 and so on. A result that completes a step has to name that id, so a test
// that finishes a step of this plan must use "s0".
Json plan_of(std::size_t steps, std::string title = "t") {
  Json list = Json::array();
  for (std::size_t i = 0; i < steps; ++i) list.push_back({{"id", "s" + std::to_string(i)}});
  return {{"steps", list}, {"title", title}};
}

// A two-step plan whose compact text is exactly `bytes` bytes, filled with "é" (two bytes, one
// character), so that its character count stays far below its byte count.
Json plan_of_bytes(std::size_t bytes) {
  Json plan = plan_of(2);
  plan["notes"] = "";
  // The size is taken with an empty "notes" already in place, so its key, quotes and comma are
  // counted and the filler adds nothing but its own bytes. The target must not be below this base,
  // as the unsigned subtraction further down would wrap.
  const std::size_t base = qm::json::write_json(plan).size();
  std::string notes;
  for (std::size_t i = base; i + 2 <= bytes; i += 2) notes += "\xC3\xA9";
  // The two-byte letter can only fill an even gap. The base is 58 bytes, so 1,048,576 leaves
  // 1,048,518, which is even, and 1,048,577 leaves one byte for this "a".
  if ((bytes - base) % 2 == 1) notes += "a";
  plan["notes"] = notes;
  return plan;
}

// The version is an integer here; the same value as 1.0 or 2 makes the store refuse the source, as
// does a fourth member.
Json source_of(Json paths) { return {{"version", 1}, {"root", "r"}, {"paths", std::move(paths)}}; }
Json branch(std::string root, Json steps = Json::array()) { return {{"root", std::move(root)}, {"steps", std::move(steps)}}; }

// The reference conn points into opened, which in turn needs dir, so the three must stay in this
// order.
struct DurableJobsDb : ::testing::Test {
  testing_support::TempDir dir;
  db::OpenedDatabase opened = db::open_database(dir.path());
  sql::Connection& conn = opened.connection;

  // Returns the error of a create, or kNoError when it went through. The create is real: on
  // success the job stays in the database and counts toward its owner's quotas.
  CommandError create_error(const std::string& owner, const std::string& id, const Json& plan,
                            const std::optional<Json>& source = std::nullopt) {
    return error_of([&] { create_durable_job(conn, owner, id, plan, source); });
  }
  std::int64_t jobs_of(std::string_view owner) { return measure_durable_jobs(conn, owner).jobs; }
  // A row whose state is `bytes` bytes of "é" (one character for two bytes), written by SQL to fill an
  // owner's storage quickly; it is never read as a job.
  void filler(const std::string& owner, const std::string& id, std::int64_t bytes) {
    // The hex text of n/2 zero bytes is n/2 pairs "00", and each pair becomes one two-byte letter;
    // an odd size gets a final "a". For 5 that is two letters and "a", 2*2 + 1 = 5 bytes. The plan
    // is empty, so the state alone makes up the row's size.
    sql::Statement st = conn.prepare(
        "INSERT INTO durable_jobs(owner,id,plan_json,state_json,revision,created_at,updated_at) "
        "VALUES (?1,?2,'',replace(hex(zeroblob(?3/2)),'00',char(233))||substr('a',1,?3%2),'r','t','t')");
    db::execute(st, {owner, id, bytes});
  }
};

TEST_F(DurableJobsDb, IdentityIsCheckedBeforeAnythingElse) {
  const std::string owner512(512, 'o');
  const std::string id128(128, 'i');
  // Both lengths sit exactly on their limits, 512 and 128 bytes; the table below goes one past
  // each.
  EXPECT_EQ(create_error(owner512, id128, plan_of(1)), kNoError);
  EXPECT_TRUE(read_durable_job(conn, owner512, id128).has_value());

  const struct {
    const char* rule;
    std::string owner;
    std::string id;
  } bad[] = {
      {"owner of 513 bytes", std::string(513, 'o'), "i"},
      {"id of 129 bytes", "o", std::string(129, 'i')},
      {"empty owner", "", "i"},
      {"empty id", "o", ""},
  };
  for (const auto& c : bad) {
    // The plan, source, state and revision are all wrong too: the identity is reported first.
    EXPECT_EQ(create_error(c.owner, c.id, Json::array(), Json(5)), invalid("Invalid job identity")) << c.rule;
    EXPECT_EQ(error_of([&] { read_durable_job(conn, c.owner, c.id); }), invalid("Invalid job identity")) << c.rule;
    // The state is a bare text of 5,000,000 bytes, so it is no object and also exceeds the 4 MiB
    // limit, and no job has the revision "x". The identity error still has to come out ahead of
    // those.
    EXPECT_EQ(error_of([&] { checkpoint_durable_job(conn, c.owner, c.id, "x", std::string(5'000'000, 'x')); }),
              invalid("Invalid job identity"))
        << c.rule;
  }
}

TEST_F(DurableJobsDb, PlanRules) {
  Json no_title = plan_of(1);
  no_title.erase("title");
  Json numeric_title = plan_of(1);
  numeric_title["title"] = 5;
  const struct {
    const char* rule;
    Json plan;
    CommandError error;
  } cases[] = {
      {"32 steps", plan_of(32), kNoError},
      {"one step", plan_of(1), kNoError},
      {"no steps", plan_of(0), invalid("Invalid job plan")},
      {"33 steps", plan_of(33), invalid("Invalid job plan")},
      {"no \"steps\"", {{"title", "t"}}, invalid("Missing job steps")},
      {"\"steps\" an object", {{"steps", {{"a", 1}}}, {"title", "t"}}, invalid("Missing job steps")},
      {"a plan that is no object", Json::array({1}), invalid("Missing job steps")},
      {"title of 640 bytes", plan_of(1, std::string(640, 't')), kNoError},
      {"title of 641 bytes", plan_of(1, std::string(641, 't')), invalid("Invalid job plan")},
      {"title of 321 two-byte characters", plan_of(1, [] {
         std::string t;
         // 321 characters would pass a limit of 640 characters; the 642 bytes they take do not.
         for (int i = 0; i < 321; ++i) t += "\xC3\xA9";
         return t;
       }()),
       invalid("Invalid job plan")},
      {"empty title", plan_of(1, ""), invalid("Invalid job plan")},
      {"no title", no_title, invalid("Invalid job plan")},
      {"a title that is no text", numeric_title, invalid("Invalid job plan")},
      {"plan of 1 MiB", plan_of_bytes(1'048'576), kNoError},
      // Half as many characters as bytes: only a byte count refuses it.
      {"plan of 1 MiB and one byte", plan_of_bytes(1'048'577), invalid("Job plan exceeds 1 MiB")},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id per case keeps a create from meeting an earlier case's job, which would be answered
    // as a repeated create instead of being checked as a new one.
    const std::string id = "j" + std::to_string(n++);
    EXPECT_EQ(create_error("o", id, c.plan), c.error) << c.rule;
    // A refused create must leave no row behind, and an accepted one must be readable at once.
    EXPECT_EQ(read_durable_job(conn, "o", id).has_value(), c.error == kNoError) << c.rule;
  }
}

TEST_F(DurableJobsDb, SourceRules) {
  Json many_branches = Json::array();
  // The roots differ so that the list breaks the count rule alone; equal roots would be refused
  // under another message.
  for (int i = 0; i < 33; ++i) many_branches.push_back(branch("b" + std::to_string(i)));
  Json branches32 = many_branches;
  // Index 32 is the last of the 33, so 32 branches remain, the largest count accepted.
  branches32.erase(32);
  Json steps33 = Json::array();
  for (int i = 0; i < 33; ++i) steps33.push_back("s");
  std::string faces;  // U+1F600 is two UTF-16 units
  // 256 faces are 512 UTF-16 units but 1,024 bytes and 256 code points. Accepting them and
  // refusing one more "x" shows that a step's limit of 512 is counted in units, unlike the title's
  // limit, which is in bytes.
  for (int i = 0; i < 256; ++i) faces += "\xF0\x9F\x98\x80";
  Json float_version = source_of({branch("a")});
  // nlohmann's own comparison holds 1 and 1.0 to be equal, so refusing this version takes a look
  // at the kind of number, not just its value.
  float_version["version"] = 1.0;
  Json version2 = source_of({branch("a")});
  version2["version"] = 2;
  Json extra = source_of({branch("a")});
  extra["extra"] = true;
  const struct {
    const char* rule;
    std::optional<Json> source;
    CommandError error;
  } cases[] = {
      {"no source", std::nullopt, kNoError},
      {"JSON null", Json(nullptr), kNoError},
      {"a branch without steps", source_of({branch("a")}), kNoError},
      {"32 branches", source_of(branches32), kNoError},
      {"a step of 512 units", source_of({branch("a", {faces})}), kNoError},
      {"a step of 513 units", source_of({branch("a", {faces + "x"})}), invalid("Invalid job source branch")},
      {"version 1.0", float_version, invalid("Invalid job source")},
      {"version 2", version2, invalid("Invalid job source")},
      {"an extra member", extra, invalid("Invalid job source")},
      {"33 branches", source_of(many_branches), invalid("Invalid job source")},
      {"a branch of 33 steps", source_of({branch("a", steps33)}), invalid("Invalid job source branch")},
      {"a step with a tab", source_of({branch("a", {"a\tb"})}), invalid("Invalid job source branch")},
      {"two branches with one root", source_of({branch("a"), branch("a")}), invalid("Invalid job source branch")},
      {"a branch without \"steps\"", source_of({{{"root", "a"}}}), invalid("Invalid job source steps")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "j" + std::to_string(n++);
    // The source is checked before the plan, which is wrong here.
    if (c.error != kNoError) {
      // An empty object as plan would fail with "Missing job steps"; getting the source error
      // shows which check runs first. The call below repeats the source with a valid plan, so the
      // source alone is then at fault.
      EXPECT_EQ(create_error("o", id, Json::object(), c.source), c.error) << c.rule;
    }
    EXPECT_EQ(create_error("o", id, plan_of(1), c.source), c.error) << c.rule;
    if (c.error != kNoError) continue;
    const auto job = read_durable_job(conn, "o", id);
    ASSERT_TRUE(job) << c.rule;
    // The state a new job starts from: nothing attempted, no results, step 0 next. Checkpoints in
    // the other tests start from this value.
    Json state = {{"attempt", nullptr}, {"errorCode", nullptr}, {"nextStep", 0},
                  {"results", Json::array()}, {"status", "queued"}};
    // The source is kept inside the state. For a missing source and for JSON null alike the member
    // is absent, not stored as null.
    if (c.source && !c.source->is_null()) state["source"] = *c.source;
    EXPECT_TRUE(qm::json::value_equal(job->state, state)) << c.rule << job->state.dump();
  }
}

TEST_F(DurableJobsDb, RepeatedCreatesAndTheJobCount) {
  const Json plan = {{"steps", {{{"id", "a"}, {"version", 1}}}}, {"title", "t"}};
  const Json source = source_of({branch("a", {"x"})});
  const DurableJob first = create_durable_job(conn, "o", "j", plan, source);
  EXPECT_EQ(first.revision.size(), 32u);
  EXPECT_EQ(first.created_at, first.updated_at);
  Json state = first.state;
  state["status"] = "running";
  // Moves the job on, so that the repeated create further down can tell the current state and
  // revision from those of the first create.
  const DurableJob moved = checkpoint_durable_job(conn, "o", "j", first.revision, state);
  // Adds j1 to j255, which with "j" makes 256, the most one owner may hold.
  for (int i = 1; i < 256; ++i) create_durable_job(conn, "o", "j" + std::to_string(i), plan_of(1), std::nullopt);
  EXPECT_EQ(jobs_of("o"), 256);

  // Equal plan and source give the stored job with its current state, even with the owner full.
  const DurableJob again = create_durable_job(conn, "o", "j", Json::parse(R"({"title":"t","steps":[{"version":1,"id":"a"}]})"),
                                              source);
  // The repeated create lists the members in another order and still matches, so plans are
  // compared by value and not by the text passed in. It returns the checkpointed revision, hence
  // does not reset the job.
  EXPECT_EQ(again.revision, moved.revision);
  EXPECT_EQ(again.state, moved.state);

  Json float_plan = plan;
  // Same numeric value, other kind of number: this counts as a different plan.
  float_plan["steps"][0]["version"] = 1.0;
  const struct {
    const char* rule;
    Json plan;
    std::optional<Json> source;
  } others[] = {
      {"another title", plan_of(1, "other"), source},
      {"version 1.0 in the plan", float_plan, source},
      {"no source", plan, std::nullopt},
      {"another source", plan, source_of({branch("b")})},
  };
  // The owner is full at this point, yet the answer is about the identity and not the quota. An
  // existing job is therefore compared before the job count is looked at.
  for (const auto& c : others)
    EXPECT_EQ(create_error("o", "j", c.plan, c.source), invalid("Job identity was used for another plan or source"))
        << c.rule;

  // A new id needs a new row, which would be the 257th. The same id passes for another owner
  // below, since the count is kept per owner.
  EXPECT_EQ(create_error("o", "j256", plan_of(1)), CommandError("jobs/quota-exceeded", "Job storage is full"));
  EXPECT_EQ(jobs_of("o"), 256);
  EXPECT_EQ(create_error("other", "j256", plan_of(1)), kNoError);
}

TEST_F(DurableJobsDb, StorageQuotaCountsBytes) {
  // 16 rows of 4 MiB of "é": 64 MiB of bytes, half as many characters.
  for (int i = 0; i < 15; ++i) filler("o", "f" + std::to_string(i), 4'194'304);
  // The job has to be created while one filler is still missing: 15 of them take 60 MiB and leave
  // room. After the sixteenth a create is refused.
  const DurableJob small = create_durable_job(conn, "o", "small", plan_of(1), std::nullopt);
  filler("o", "f15", 4'194'304);
  // 16 * 4,194,304 = 67,108,864, exactly the quota, with the small job's own texts left out of the
  // sum.
  EXPECT_EQ(measure_other_durable_jobs(conn, "o", "small"), 67'108'864);
  const CommandError full("jobs/quota-exceeded", "Job storage is full");
  EXPECT_EQ(create_error("o", "next", plan_of(1)), full);
  Json state = small.state;
  state["status"] = "running";
  // A checkpoint is weighed as the other jobs' bytes plus this job's plan and new state. The
  // others already fill the quota, so even this small state does not fit.
  EXPECT_EQ(error_of([&] { checkpoint_durable_job(conn, "o", "small", small.revision, state); }), full);
  // The refusal must not touch the row; the checkpoints below go on using this revision.
  EXPECT_EQ(read_durable_job(conn, "o", "small")->revision, small.revision);

  // Room for the job's own texts and one byte less, both far from the quota in characters.
  const auto own = static_cast<std::int64_t>(qm::json::write_json(small.plan).size() + qm::json::write_json(state).size());
  // With 15 full fillers, f15 at 4 MiB - own + 1 brings the total to 64 MiB and one byte, which is
  // refused; at 4 MiB - own it is exactly 64 MiB, which is accepted. The refused case has to run
  // first, because the accepted one changes the revision and small.revision would then be out of
  // date.
  for (const auto& [bytes, error] : {std::pair{4'194'304 - own + 1, full}, std::pair{4'194'304 - own, kNoError}}) {
    conn.exec("DELETE FROM durable_jobs WHERE id='f15'");
    filler("o", "f15", bytes);
    EXPECT_EQ(error_of([&] { checkpoint_durable_job(conn, "o", "small", small.revision, state); }), error) << bytes;
  }
}

// One checkpoint after another on a two-step job, each against the revision of the last one accepted.
TEST_F(DurableJobsDb, CheckpointStateMachine) {
  const Json plan = {{"steps", {{{"id", "a"}}, {{"id", "b"}}}}, {"title", "t"}};
  DurableJob job = create_durable_job(conn, "o", "j", plan, std::nullopt);
  const std::string created_at = job.created_at;

  // Builds a whole state, since a checkpoint replaces the stored state instead of merging into it.
  // That is why a test can drop a member just by leaving it out.
  auto state = [](int next, Json results, Json attempt, std::string status = "running") {
    return Json{{"attempt", std::move(attempt)}, {"errorCode", nullptr}, {"nextStep", next},
                {"results", std::move(results)}, {"status", std::move(status)}};
  };
  // The dispatch id is the same throughout, so the cases differ by step and phase alone.
  auto attempt = [](int step, std::string phase) {
    return Json{{"dispatchId", "d"}, {"phase", std::move(phase)}, {"stepIndex", step}};
  };
  const Json receipt_a = {{"receipt", {{"ok", true}}}, {"stepId", "a"}};
  // The receipt is null but present, and that is enough for a result. Leaving the member out is
  // refused, as "a result without a receipt" shows.
  const Json receipt_b = {{"receipt", nullptr}, {"stepId", "b"}};
  Json no_attempt = state(0, Json::array(), nullptr);
  no_attempt.erase("attempt");
  Json bad_action = state(0, Json::array(), nullptr);
  bad_action["requestedAction"] = "stop";
  // Takes the action as JSON so that null can be passed too: for a pending cancel, null is refused
  // just as a missing member is.
  auto with_action = [](Json s, Json action) {
    s["requestedAction"] = std::move(action);
    return s;
  };

  // The order of the rows matters, because each one is judged against the state the last accepted
  // row stored. Step 1 with receipt_a and no attempt comes three times: refused with no attempt
  // stored, refused after "prepared", accepted once "dispatching" is stored. Likewise "pause
  // cleared" stores the settled attempt that "last step finished" later relies on. Moving or
  // removing an accepted row changes the outcome of those after it.
  const struct {
    const char* rule;
    Json state;
    CommandError error;
  } steps[] = {
      {"no \"attempt\"", no_attempt, invalid("Missing attempt")},
      {"attempt null", state(0, Json::array(), nullptr), kNoError},
      {"nextStep missing", Json{{"attempt", nullptr}, {"results", Json::array()}, {"status", "running"}},
       invalid("Missing next step")},
      {"nextStep negative", state(-1, Json::array(), nullptr), invalid("Missing next step")},
      {"nextStep 0.0", Json{{"attempt", nullptr}, {"nextStep", 0.0}, {"results", Json::array()}, {"status", "running"}},
       invalid("Missing next step")},
      {"results missing", Json{{"attempt", nullptr}, {"nextStep", 0}, {"status", "running"}},
       invalid("Missing step receipts")},
      {"status missing", Json{{"attempt", nullptr}, {"nextStep", 0}, {"results", Json::array()}},
       invalid("Missing job status")},
      {"an unknown status", state(0, Json::array(), nullptr, "done"), invalid("Invalid job checkpoint transition")},
      {"a state that is no object", Json::array(), invalid("Missing next step")},
      {"an unknown control request", bad_action, invalid("Invalid job control request")},
      {"nextStep advanced by 2", state(2, {receipt_a, receipt_b}, nullptr), invalid("Invalid job checkpoint transition")},
      {"results not matching nextStep", state(0, {receipt_a}, nullptr), invalid("Invalid job checkpoint transition")},
      {"completed with steps left", state(0, Json::array(), nullptr, "completed"),
       invalid("Invalid job checkpoint transition")},
      {"advanced with no stored attempt", state(1, {receipt_a}, nullptr), invalid("Completion requires a dispatched attempt")},
      {"an attempt for another step", state(0, Json::array(), attempt(1, "prepared")), invalid("Invalid dispatch checkpoint")},
      {"an attempt without a dispatch id",
       state(0, Json::array(), Json{{"phase", "prepared"}, {"stepIndex", 0}}), invalid("Invalid dispatch checkpoint")},
      {"a dispatch id of 129 bytes",
       state(0, Json::array(), Json{{"dispatchId", std::string(129, 'd')}, {"phase", "prepared"}, {"stepIndex", 0}}),
       invalid("Invalid dispatch checkpoint")},
      {"an unknown phase", state(0, Json::array(), attempt(0, "sent")), invalid("Invalid dispatch checkpoint")},
      {"attempt prepared", state(0, Json::array(), attempt(0, "prepared")), kNoError},
      {"advanced after a prepared attempt", state(1, {receipt_a}, nullptr),
       invalid("Completion requires a dispatched attempt")},
      {"attempt dispatching", state(0, Json::array(), attempt(0, "dispatching")), kNoError},
      {"cancelled while dispatching", state(0, Json::array(), attempt(0, "dispatching"), "cancelled"),
       invalid("Unknown dispatch cannot be marked cancelled")},
      {"cancelled with an unknown dispatch", state(0, Json::array(), attempt(0, "unknown"), "cancelled"),
       invalid("Unknown dispatch cannot be marked cancelled")},
      {"advanced with the next step's attempt", state(1, {receipt_a}, attempt(1, "prepared")),
       invalid("Completion requires a dispatched attempt")},
      {"a receipt of another step", state(1, {{{"receipt", 1}, {"stepId", "b"}}}, nullptr),
       invalid("Receipt does not match plan step")},
      {"a result without a receipt", state(1, {{{"stepId", "a"}}}, nullptr), invalid("Receipt does not match plan step")},
      {"step finished", state(1, {receipt_a}, nullptr), kNoError},
      {"nextStep lowered", state(0, Json::array(), nullptr), invalid("Invalid job checkpoint transition")},
      {"an earlier result changed", state(1, {{{"receipt", {{"ok", false}}}, {"stepId", "a"}}}, nullptr),
       invalid("Invalid job checkpoint transition")},
      {"pause set", with_action(state(1, {receipt_a}, nullptr, "paused"), "pause"), kNoError},
      {"pause cleared", state(1, {receipt_a}, attempt(1, "settled")), kNoError},
      {"completion with an attempt left", state(2, {receipt_a, receipt_b}, attempt(1, "settled")),
       invalid("Invalid dispatch checkpoint")},
      {"cancel requested", with_action(state(1, {receipt_a}, attempt(1, "settled")), "cancel"), kNoError},
      {"cancel turned into pause", with_action(state(1, {receipt_a}, attempt(1, "settled")), "pause"),
       invalid("Cancellation cannot be cleared")},
      {"cancel dropped", state(1, {receipt_a}, attempt(1, "settled")), invalid("Cancellation cannot be cleared")},
      {"cancel cleared to null", with_action(state(1, {receipt_a}, attempt(1, "settled")), nullptr),
       invalid("Cancellation cannot be cleared")},
      {"last step finished", with_action(state(2, {receipt_a, receipt_b}, nullptr, "completed"), "cancel"), kNoError},
      {"any checkpoint after completion", with_action(state(2, {receipt_a, receipt_b}, nullptr, "completed"), "cancel"),
       invalid("Invalid job checkpoint transition")},
  };
  for (const auto& c : steps) {
    // The assignment happens inside the lambda, so a checkpoint that throws leaves job at the last
    // accepted version, and its revision stays valid for the next row.
    const CommandError e = error_of([&] { job = checkpoint_durable_job(conn, "o", "j", job.revision, c.state); });
    EXPECT_EQ(e, c.error) << c.rule;
    // Read back from the database, so that a refused checkpoint is shown to have left the stored
    // row as it was, and not merely to have reported an error.
    const DurableJob stored = *read_durable_job(conn, "o", "j");
    EXPECT_EQ(stored.revision, job.revision) << c.rule;
    EXPECT_TRUE(qm::json::value_equal(stored.state, job.state)) << c.rule;
    if (c.error == kNoError) {
      EXPECT_TRUE(qm::json::value_equal(stored.state, c.state)) << c.rule;
    }
    EXPECT_EQ(stored.plan, plan) << c.rule;
    EXPECT_EQ(stored.created_at, created_at) << c.rule;
  }
}

TEST_F(DurableJobsDb, RevisionsSourcesAndLimitsOfACheckpoint) {
  const Json source = source_of({branch("a")});
  const DurableJob job = create_durable_job(conn, "o", "j", plan_of(1), source);
  Json state = job.state;
  state["status"] = "running";
  const DurableJob next = checkpoint_durable_job(conn, "o", "j", job.revision, state);
  EXPECT_NE(next.revision, job.revision);
  // The first checkpoint used up the created job's revision. A second writer still holding it gets
  // a conflict of its own error code, even though its state is the one already stored.
  EXPECT_EQ(error_of([&] { checkpoint_durable_job(conn, "o", "j", job.revision, state); }),
            CommandError("jobs/conflict", "Job checkpoint changed"));

  Json no_source = state;
  no_source.erase("source");
  Json other_source = state;
  other_source["source"]["root"] = "other";
  Json huge = state;
  // The notes alone fill 4 MiB, so the other members push the text over the limit.
  huge["notes"] = std::string(4'194'304, 'x');
  Json big = state;
  big["notes"] = "";
  // The empty notes set just before are measured along with their key and quotes, so the filler
  // brings the text to exactly 4,194,304 bytes. It is ASCII, one byte per letter.
  big["notes"] = std::string(4'194'304 - qm::json::write_json(big).size(), 'x');
  const struct {
    const char* rule;
    Json state;
    CommandError error;
  } cases[] = {
      {"source left out", no_source, invalid("Job source is immutable")},
      {"source changed", other_source, invalid("Job source is immutable")},
      {"state over 4 MiB", huge, invalid("Job checkpoint exceeds 4 MiB")},
      {"state of 4 MiB", big, kNoError},
  };
  // Follows the accepted checkpoints. A refused case throws before the assignment, so the next one
  // still holds the current revision and fails, if it does, for its own reason and not as a
  // conflict.
  std::string revision = next.revision;
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { revision = checkpoint_durable_job(conn, "o", "j", revision, c.state).revision; }), c.error)
        << c.rule;
  }
  // With no row there is no revision to compare, so the answer is "not found" and not a conflict.
  EXPECT_EQ(error_of([&] { checkpoint_durable_job(conn, "o", "nobody", "r", state); }),
            CommandError("jobs/not-found", "Job not found"));
  EXPECT_FALSE(read_durable_job(conn, "o", "nobody").has_value());
}

TEST_F(DurableJobsDb, StoredTextsAreCanonicalAndKeepNumberKinds) {
  const Json plan = Json::parse(R"({"title":"t","steps":[{"z":1.0,"a":2}],"b":-0.0})");
  create_durable_job(conn, "o", "j", plan, std::nullopt);
  sql::Statement st = conn.prepare("SELECT plan_json FROM durable_jobs WHERE id='j'");
  // Members come out sorted at both levels and without spaces, whatever order they were given in.
  // 1.0 does not shrink to 1, and -0.0 keeps its sign.
  EXPECT_EQ(db::query_row(st, {}, [](const db::Row& r) { return r.text(0); }),
            R"({"b":-0.0,"steps":[{"a":2,"z":1.0}],"title":"t"})");
  EXPECT_TRUE(read_durable_job(conn, "o", "j")->plan["steps"][0]["z"].is_number_float());

  // Broken JSON in the row surfaces as an "internal" error from the read, not as a missing job.
  conn.exec("UPDATE durable_jobs SET state_json='{' WHERE id='j'");
  EXPECT_EQ(error_of([&] { read_durable_job(conn, "o", "j"); }).code, "internal");
}

// A checkpoint remembers the state it wrote, to spare the next one a read of megabytes; whatever
// happens to the row in between (another writer, damage, another database under the same owner and
// id) the next checkpoint goes by what is stored, exactly as a read of the row would.
TEST_F(DurableJobsDb, CheckpointsGoByTheStoredStateWhoeverWroteIt) {
  const Json plan = {{"steps", {{{"id", "a"}}, {{"id", "b"}}}}, {"title", "t"}};
  auto state = [](int next, Json results, Json attempt) {
    return Json{{"attempt", std::move(attempt)}, {"errorCode", nullptr}, {"nextStep", next},
                {"notes", std::string(100, 'n')}, {"results", std::move(results)}, {"status", "running"}};
  };
  const Json dispatching = state(0, Json::array(), {{"dispatchId", "d"}, {"phase", "dispatching"}, {"stepIndex", 0}});
  const Json prepared = state(0, Json::array(), {{"dispatchId", "d"}, {"phase", "prepared"}, {"stepIndex", 0}});
  const Json finished = state(1, {{{"receipt", 1}, {"stepId", "a"}}}, nullptr);
  // Takes an SQL expression, not a value, so a case can cast or replace within the column; a plain
  // text has to bring its own quotes. The revision is left alone, so the next checkpoint passes
  // the revision comparison and the changed state is what decides.
  auto set_stored = [&](const std::string& sql_value) {
    conn.exec("UPDATE durable_jobs SET state_json=" + sql_value + " WHERE owner='o' AND id='j'");
  };
  // Reads the row first to get its revision, so with an unreadable row the error would come from
  // this read and not from the checkpoint. The damaged cases below therefore call the checkpoint
  // directly.
  auto checkpoint_error = [&](const Json& next) {
    return error_of([&] { checkpoint_durable_job(conn, "o", "j", read_durable_job(conn, "o", "j")->revision, next); });
  };
  auto stored_read_error = [&] { return error_of([&] { read_durable_job(conn, "o", "j"); }); };

  create_durable_job(conn, "o", "j", plan, std::nullopt);
  EXPECT_EQ(checkpoint_error(dispatching), kNoError);
  // Another writer puts the attempt back to "prepared": finishing the step is refused.
  set_stored("'" + qm::json::write_json(prepared) + "'");
  // Going by the remembered "dispatching" state would let this through; the stored "prepared" one
  // forbids it.
  EXPECT_EQ(checkpoint_error(finished), invalid("Completion requires a dispatched attempt"));
  EXPECT_EQ(checkpoint_error(dispatching), kNoError);

  const std::string text = qm::json::write_json(dispatching);
  // The first case swaps the closing brace for a bracket, which a comparison by length would not
  // notice. The second keeps the bytes and changes the column's type. In the third, the dispatch
  // id "d" is the one place where the quoted letter occurs, so a single byte is replaced.
  const struct {
    const char* rule;
    std::string stored;
  } damaged[] = {
      {"one byte changed, same length", "'" + text.substr(0, text.size() - 1) + "]'"},
      {"the same bytes as a BLOB", "CAST(state_json AS BLOB)"},
      {"a byte that is not UTF-8", "replace(state_json,'\"d\"','\"'||CAST(x'ff' AS TEXT)||'\"')"},
  };
  for (const auto& c : damaged) {
    // Repairs the row left damaged by the previous case; the accepted checkpoint after it then
    // makes this state the last one written before the new damage.
    set_stored("'" + text + "'");
    EXPECT_EQ(checkpoint_error(dispatching), kNoError) << c.rule;
    // Has to be fetched before the damage, as the row cannot be read afterwards.
    const std::string revision = read_durable_job(conn, "o", "j")->revision;
    set_stored(c.stored);
    const CommandError read_error = stored_read_error();
    EXPECT_NE(read_error, kNoError) << c.rule;
    // The state passed in is valid and equal to the last one written, so the error can come from
    // nothing but the stored row. It must be the very error a read gives.
    EXPECT_EQ(error_of([&] { checkpoint_durable_job(conn, "o", "j", revision, dispatching); }), read_error) << c.rule;
  }

  // The same owner and id in another database, whose stored state never saw a dispatch.
  set_stored("'" + text + "'");
  EXPECT_EQ(checkpoint_error(dispatching), kNoError);
  testing_support::TempDir other_dir;
  db::OpenedDatabase other = db::open_database(other_dir.path());
  // The new job has no attempt in its state, while the last checkpoint written under this owner
  // and id, in the first database, holds a dispatching one. Mixing up the two would let the step
  // finish.
  const DurableJob fresh = create_durable_job(other.connection, "o", "j", plan, std::nullopt);
  EXPECT_EQ(error_of([&] { checkpoint_durable_job(other.connection, "o", "j", fresh.revision, finished); }),
            invalid("Completion requires a dispatched attempt"));
  // The first database still has its own dispatching state, so the same checkpoint is accepted
  // there.
  EXPECT_EQ(checkpoint_error(finished), kNoError);
}

// A state the strict reader would not read back is stored as given, and the checkpoint after it
// refuses the stored text just as a read does.
TEST_F(DurableJobsDb, AStateThatDoesNotReadBackIsRefusedNextTime) {
  Json deep = Json::array();
  // Wrapping the empty array 127 times gives 128 nested arrays, and the state object around them
  // adds one more level.
  for (int i = 0; i < 127; ++i) deep = Json::array({std::move(deep)});
  const struct {
    const char* rule;
    Json notes;
  } cases[] = {
      {"a text that is not UTF-8", "abc\xff"},
      {"nesting beyond the reader's limit", deep},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "j" + std::to_string(n++);
    const DurableJob job = create_durable_job(conn, "o", id, plan_of(1), std::nullopt);
    Json state = job.state;
    state["notes"] = c.notes;
    // This checkpoint goes through: the state is not read back on writing, so the trouble shows at
    // the next read.
    const std::string revision = checkpoint_durable_job(conn, "o", id, job.revision, state).revision;
    const CommandError read_error = error_of([&] { read_durable_job(conn, "o", id); });
    // The two cases fail in different places. The text that is not UTF-8 is refused with a
    // database error, the deep nesting with the same code as broken JSON.
    EXPECT_EQ(read_error.code, c.notes.is_string() ? "db/error" : "internal") << c.rule << read_error.message;
    state["notes"] = "fine";
    // The new state is harmless, yet it cannot replace the unreadable one, because the checkpoint
    // has to read the stored state first.
    EXPECT_EQ(error_of([&] { checkpoint_durable_job(conn, "o", id, revision, state); }), read_error) << c.rule;
  }
}

TEST_F(DurableJobsDb, PagesOfAnOwner) {
  for (const char* id : {"a", "c", "b"}) create_durable_job(conn, "o", id, plan_of(1), std::nullopt);
  // One millisecond for all three; a later one for "x".
  conn.exec("UPDATE durable_jobs SET created_at='2026-01-01T00:00:00.000Z'");
  // Created after the UPDATE, which has no WHERE clause and would otherwise give this job the same
  // date as the rest.
  create_durable_job(conn, "o", "x", plan_of(1), std::nullopt);
  create_durable_job(conn, "other", "z", plan_of(1), std::nullopt);
  auto ids = [&](std::uint64_t limit, std::uint64_t offset) {
    std::vector<std::string> out;
    for (const auto& job : list_durable_jobs(conn, "o", limit, offset)) out.push_back(job.id);
    return out;
  };
  // The newest comes first, and the three with one date follow by descending id. Job z belongs to
  // another owner and stays out.
  EXPECT_EQ(ids(50, 0), (std::vector<std::string>{"x", "c", "b", "a"}));
  EXPECT_EQ(ids(2, 1), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(ids(50, 4), std::vector<std::string>{});
  // 256 is the largest offset allowed and equals the most jobs an owner can have, so it gives an
  // empty page and no error.
  EXPECT_EQ(ids(50, 256), std::vector<std::string>{});
  // Listing must not leave a transaction open on the connection.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(list_durable_jobs(conn, "o", 1, 0).at(0).plan, plan_of(1));

  const struct {
    const char* rule;
    std::string owner;
    std::uint64_t limit, offset;
    CommandError error;
  } bounds[] = {
      {"limit 50, offset 256", "o", 50, 256, kNoError},
      {"limit 1", "o", 1, 0, kNoError},
      {"limit 0", "o", 0, 0, invalid("Invalid job page")},
      {"limit 51", "o", 51, 0, invalid("Invalid job page")},
      {"offset 257", "o", 1, 257, invalid("Invalid job page")},
      {"empty owner with bad bounds", "", 0, 257, invalid("Invalid job identity")},
      {"owner of 513 bytes", std::string(513, 'o'), 1, 0, invalid("Invalid job identity")},
      {"owner of 512 bytes", std::string(512, 'o'), 1, 0, kNoError},
  };
  // The owner is checked before the numbers: the row with an empty owner, limit 0 and offset 257
  // reports the identity.
  for (const auto& c : bounds)
    EXPECT_EQ(error_of([&] { check_durable_job_page(c.owner, c.limit, c.offset); }), c.error) << c.rule;
}

TEST_F(DurableJobsDb, AgentOwnersWithPendingWork) {
  const struct {
    std::string owner;
    std::string status;
  } jobs[] = {
      {"agent:b", "queued"},  {"agent:b", "running"}, {"agent:a", "paused"},   {"agent:a", "running"},
      {"agent:c", "failed"},  {"agent:c", "needs-attention"}, {"agent:d", "completed"}, {"agent:e", "cancelled"},
      {"plugin:p", "queued"}, {"Agent:F", "queued"},  {"xagent:g", "running"},
  };
  int n = 0;
  for (const auto& j : jobs) {
    // The counter runs across all owners, so two jobs of one owner do not share an id.
    const std::string id = "j" + std::to_string(n++);
    const DurableJob job = create_durable_job(conn, j.owner, id, plan_of(1), std::nullopt);
    Json state = job.state;
    state["status"] = j.status;
    // A queued job cannot jump to "completed", as finishing its one step needs an attempt stored
    // beforehand. The first checkpoint stores a settled attempt, the second clears it and adds the
    // receipt for s0. The other statuses are reached in one checkpoint.
    if (j.status == "completed") {
      state["status"] = "running";
      state["attempt"] = {{"dispatchId", "d"}, {"phase", "settled"}, {"stepIndex", 0}};
      const std::string revision = checkpoint_durable_job(conn, j.owner, id, job.revision, state).revision;
      state["attempt"] = nullptr;
      state["nextStep"] = 1;
      state["results"] = {{{"receipt", 1}, {"stepId", "s0"}}};
      state["status"] = "completed";
      checkpoint_durable_job(conn, j.owner, id, revision, state);
    } else {
      checkpoint_durable_job(conn, j.owner, id, job.revision, state);
    }
  }
  // Owners a and b appear once each despite two jobs, a through its running one. Failed,
  // needs-attention, completed and cancelled jobs do not list an owner. The prefix must open the
  // name, which rules out "xagent:g", but its case is ignored, so "Agent:F" is in and sorts first
  // by byte.
  EXPECT_EQ(list_agent_job_owners(conn), (std::vector<std::string>{"Agent:F", "agent:a", "agent:b"}));
}

}  // namespace
}  // namespace qm::plugin_data
