// The durable job commands through `quiremark --headless` over a real database: a job's life from create
// to completion with the revisions the replies hand out, the reply forms (plan and state embedded with
// their number kinds, null for an unknown job), the page bounds and order of the list, the agent owners,
// and the rejections of missing or ill-typed arguments. Where a case needs rows created in one
// millisecond, the test writes their times into the program's database file between two calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/headless_peer.h"

namespace qm::commands {
namespace {

using Json = nlohmann::json;
using shell::testing::error_reply;
using shell::testing::ok_reply;
using shell::testing::rejected_reply;

// Drives the durable job commands by name with JSON arguments and compares whole JSON replies. The
// fixture wraps create, checkpoint and list calls on the inherited host, and the helper here
// builds the jobs/invalid-plan error that the store's refusals of bad input share. Control runs
// through a job's revision: create hands one out, a checkpoint must name the current one, and an
// accepted checkpoint answers with its successor, so the tests carry that string from reply to
// reply.
Json invalid(std::string_view message) { return error_reply("jobs/invalid-plan", message); }

// The weight is written 1.0 on purpose: tests below check that it comes back as a float and that a
// plan with the integer 1 counts as a different one.
const Json kPlan = {{"steps", {{{"id", "a"}}, {{"id", "b"}, {"weight", 1.0}}}}, {"title", "Summaries"}};

struct DurableJobHeadless : shell::testing::HeadlessPeerTest {
  Json create(const std::string& owner, const std::string& id, Json plan = kPlan) {
    return host.call("durable_job_create", {{"owner", owner}, {"id", id}, {"plan", std::move(plan)}});
  }
  Json checkpoint(const std::string& owner, const std::string& id, const std::string& revision, Json state) {
    return host.call("durable_job_checkpoint",
                     {{"owner", owner}, {"id", id}, {"expectedRevision", revision}, {"state", std::move(state)}});
  }
  Json list(Json args) { return host.call("durable_job_list", std::move(args)); }
};

TEST_F(DurableJobHeadless, AJobFromCreateToCompletion) {
  const Json created = create("agent:reader", "j1");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const Json& job = created["ok"];
  EXPECT_EQ(job["owner"], "agent:reader");
  EXPECT_EQ(job["id"], "j1");
  EXPECT_EQ(job["plan"], kPlan);
  // nlohmann compares 1 and 1.0 as equal, so the plan comparison above would also pass for an
  // integer; the number kind needs its own check.
  EXPECT_TRUE(job["plan"]["steps"][1]["weight"].is_number_float());
  // Comparing the whole object also shows that a job created without a source has no "source" key
  // in its state.
  EXPECT_EQ(job["state"], (Json{{"attempt", nullptr}, {"errorCode", nullptr}, {"nextStep", 0},
                                {"results", Json::array()}, {"status", "queued"}}));
  EXPECT_EQ(job["revision"].get<std::string>().size(), 32u);
  EXPECT_EQ(job["createdAt"], job["updatedAt"]);
  // The get must match the create reply down to the revision, so reading a job does not move it
  // on.
  EXPECT_EQ(host.call("durable_job_get", {{"owner", "agent:reader"}, {"id", "j1"}}), created);
  EXPECT_EQ(host.call("durable_agent_job_owners"), ok_reply({"agent:reader"}));

  // A repeat with the same plan answers the stored job; "source": null is no source.
  EXPECT_EQ(host.call("durable_job_create", {{"owner", "agent:reader"}, {"id", "j1"}, {"plan", kPlan}, {"source", nullptr}}),
            created);
  // The stored plan holds 1.0 and this one the integer 1. They are equal as numbers, yet the store
  // takes them for two plans and refuses to reuse the id.
  Json float_plan = kPlan;
  float_plan["steps"][1]["weight"] = 1;
  EXPECT_EQ(create("agent:reader", "j1", float_plan), invalid("Job identity was used for another plan or source"));

  auto state = [](int next, Json results, Json attempt, std::string status) {
    return Json{{"attempt", std::move(attempt)}, {"errorCode", nullptr}, {"nextStep", next},
                {"results", std::move(results)}, {"status", std::move(status)}};
  };
  const Json dispatched = {{"dispatchId", "call-1"}, {"phase", "dispatching"}, {"stepIndex", 0}};
  // The stepId "a" is the id of step 0 in kPlan, the step the attempt above dispatches.
  const Json receipt = {{"receipt", {{"summary", "one"}}}, {"stepId", "a"}};
  std::string revision = job["revision"];
  // Moves the job from queued to running with step 0 dispatched; nextStep stays 0 because no
  // receipt is in yet.
  const Json running = checkpoint("agent:reader", "j1", revision, state(0, Json::array(), dispatched, "running"));
  ASSERT_TRUE(running.contains("ok")) << running.dump();
  // The checkpoint above replaced this revision, so sending it again is a conflict even though the
  // state is identical.
  EXPECT_EQ(checkpoint("agent:reader", "j1", revision, state(0, Json::array(), dispatched, "running")),
            error_reply("jobs/conflict", "Job checkpoint changed"));
  revision = running["ok"]["revision"];
  EXPECT_NE(revision, job["revision"]);

  // Jumps nextStep from 0 to 2 in one checkpoint. A refusal leaves the revision in force, which is
  // why the following calls can go on using the same one.
  EXPECT_EQ(checkpoint("agent:reader", "j1", revision, state(2, {receipt, receipt}, nullptr, "running")),
            invalid("Invalid job checkpoint transition"));
  const Json next_attempt = {{"dispatchId", "call-2"}, {"phase", "prepared"}, {"stepIndex", 1}};
  // Step 0's receipt arrives together with an attempt already prepared for step 1 and is refused;
  // the completion accepted below carries a null attempt.
  EXPECT_EQ(checkpoint("agent:reader", "j1", revision, state(1, {receipt}, next_attempt, "running")),
            invalid("Completion requires a dispatched attempt"));
  Json no_attempt = state(1, {receipt}, nullptr, "running");
  // A missing attempt key is not the same as a null one: the state must spell it out.
  no_attempt.erase("attempt");
  EXPECT_EQ(checkpoint("agent:reader", "j1", revision, no_attempt), invalid("Missing attempt"));
  Json with_cancel = state(1, {receipt}, nullptr, "running");
  with_cancel["requestedAction"] = "cancel";
  // One checkpoint may both complete step 0 and record the request to cancel.
  const Json finished = checkpoint("agent:reader", "j1", revision, with_cancel);
  ASSERT_TRUE(finished.contains("ok")) << finished.dump();
  EXPECT_EQ(finished["ok"]["state"], with_cancel);
  revision = finished["ok"]["revision"];
  Json paused = with_cancel;
  // Once cancel is recorded, a pause may not take its place.
  paused["requestedAction"] = "pause";
  EXPECT_EQ(checkpoint("agent:reader", "j1", revision, paused), invalid("Cancellation cannot be cleared"));
  Json cancelled = with_cancel;
  cancelled["status"] = "cancelled";
  // The job ends with nextStep 1 of two steps, so cancelling does not need step b to run.
  EXPECT_TRUE(checkpoint("agent:reader", "j1", revision, cancelled).contains("ok"));
  // The owner's only job is now cancelled, and the owner drops out of the list it was in after
  // create.
  EXPECT_EQ(host.call("durable_agent_job_owners"), ok_reply(Json::array()));

  EXPECT_EQ(host.call("durable_job_get", {{"owner", "agent:reader"}, {"id", "nobody"}}), ok_reply(nullptr));
  // For an unknown job a checkpoint is an error, while the get above answers null.
  EXPECT_EQ(checkpoint("agent:reader", "nobody", revision, cancelled), error_reply("jobs/not-found", "Job not found"));
  EXPECT_EQ(host.call("durable_job_get", {{"owner", ""}, {"id", "j1"}}), invalid("Invalid job identity"));
}

TEST_F(DurableJobHeadless, SourcesAreKeptAndImmutable) {
  const Json source = {{"paths", {{{"root", "chapter-1"}, {"steps", {"read", "summarise"}}}}}, {"root", "book"}, {"version", 1}};
  const Json created = host.call("durable_job_create", {{"owner", "plugin:p"}, {"id", "j"}, {"plan", kPlan}, {"source", source}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  // The source is passed beside the plan but kept inside the state, so later checkpoints have to
  // send it back.
  EXPECT_EQ(created["ok"]["state"]["source"], source);
  Json state = created["ok"]["state"];
  // Leaving the source out counts as changing it, even though the rest of the state is a plain
  // step from queued to running.
  state.erase("source");
  state["status"] = "running";
  EXPECT_EQ(checkpoint("plugin:p", "j", created["ok"]["revision"], state), invalid("Job source is immutable"));

  Json float_version = source;
  // The version must be an integer: 1.0 is refused although it equals 1. The id k stays unused, so
  // the next create with it fails on its plan alone.
  float_version["version"] = 1.0;
  EXPECT_EQ(host.call("durable_job_create", {{"owner", "plugin:p"}, {"id", "k"}, {"plan", kPlan}, {"source", float_version}}),
            invalid("Invalid job source"));
  EXPECT_EQ(create("plugin:p", "k", {{"title", "t"}}), invalid("Missing job steps"));
}

TEST_F(DurableJobHeadless, PagesOfJobs) {
  // Created as a, c, b so that the expected c, b, a is neither the order of creation nor its
  // reverse.
  for (const char* id : {"a", "c", "b"}) ASSERT_TRUE(create("o", id).contains("ok")) << id;
  // Gives the rows one creation time, which leaves the id, from highest to lowest, to decide the
  // order.
  exec("UPDATE durable_jobs SET created_at='2026-01-01T00:00:00.000Z'");
  const Json page = list({{"owner", "o"}, {"offset", 0}, {"limit", 50}});
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  std::vector<std::string> ids;
  for (const auto& job : page["ok"]) ids.push_back(job["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(page["ok"][0], host.call("durable_job_get", {{"owner", "o"}, {"id", "c"}})["ok"]);

  // Limits 1 and 50 and offset 256 pass, while 0, 51 and 257 are refused. Offset 2 with limit 1
  // gives the third job, a. The empty owner with bad bounds shows that identity is checked before
  // the page. A negative offset fails earlier, while the arguments are decoded, and so gets a
  // rejection instead of a store error.
  const struct {
    const char* rule;
    Json args;
    Json reply;
  } cases[] = {
      {"limit 50, offset 256", {{"owner", "o"}, {"offset", 256}, {"limit", 50}}, ok_reply(Json::array())},
      {"one job", {{"owner", "o"}, {"offset", 2}, {"limit", 1}}, ok_reply({page["ok"][2]})},
      {"limit 0", {{"owner", "o"}, {"offset", 0}, {"limit", 0}}, invalid("Invalid job page")},
      {"limit 51", {{"owner", "o"}, {"offset", 0}, {"limit", 51}}, invalid("Invalid job page")},
      {"offset 257", {{"owner", "o"}, {"offset", 257}, {"limit", 1}}, invalid("Invalid job page")},
      {"empty owner, bad bounds", {{"owner", ""}, {"offset", 257}, {"limit", 0}}, invalid("Invalid job identity")},
      {"a negative offset", {{"owner", "o"}, {"offset", -1}, {"limit", 1}},
       rejected_reply("invalid args `offset` for command `durable_job_list`: invalid value: integer `-1`, expected u64")},
      {"no limit", {{"owner", "o"}, {"offset", 0}},
       rejected_reply("invalid args `limit` for command `durable_job_list`: command durable_job_list missing required key limit")},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.args), c.reply) << c.rule;
}

TEST_F(DurableJobHeadless, ArgumentsAreRequired) {
  // Each case has one argument wrong, so the rejection can name only that one.
  const struct {
    const char* cmd;
    Json args;
    std::string rejection;
  } cases[] = {
      {"durable_job_create", {{"owner", "o"}, {"id", "j"}},
       "invalid args `plan` for command `durable_job_create`: command durable_job_create missing required key plan"},
      {"durable_job_create", {{"owner", 5}, {"id", "j"}, {"plan", kPlan}},
       "invalid args `owner` for command `durable_job_create`: invalid type: integer `5`, expected a string"},
      {"durable_job_get", {{"owner", "o"}},
       "invalid args `id` for command `durable_job_get`: command durable_job_get missing required key id"},
      {"durable_job_checkpoint", {{"owner", "o"}, {"id", "j"}, {"state", Json::object()}},
       "invalid args `expectedRevision` for command `durable_job_checkpoint`: command durable_job_checkpoint missing "
       "required key expectedRevision"},
      {"durable_job_checkpoint", {{"owner", "o"}, {"id", "j"}, {"expectedRevision", "r"}},
       "invalid args `state` for command `durable_job_checkpoint`: command durable_job_checkpoint missing required key "
       "state"},
  };
  for (const auto& c : cases) EXPECT_EQ(host.call(c.cmd, c.args), rejected_reply(c.rejection)) << c.cmd;
  // "plan" and "state" take any JSON value, null included; the store then refuses it.
  EXPECT_EQ(create("o", "j", nullptr), invalid("Missing job steps"));
}

}  // namespace
}  // namespace qm::commands
