// How `quiremark --headless` ends, as a child process: SIGTERM, SIGINT and SIGHUP are exit requests that
// the page confirms (a second SIGTERM or SIGINT while that exit waits goes ahead with 128 + its number; a
// SIGHUP hurries nothing), at any moment of a restart too, which leaves no run behind; at the end of
// input every request read is answered first, however long that
// takes, and a signal ends that wait at once with the requests left counted; a main thread that never
// gets back to its loop does not keep a signal from ending the run; a standard error nobody reads (closed,
// or a pipe left unread) ends nothing and holds nothing, closed standard streams take none of the
// program's files, and a standard output nobody reads ends the run with a code that is not 0, every
// acknowledged write kept. The programs it starts itself begin with no signal blocked.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/sqlite.h"
#include "shell/process_signals.h"
#include "support/child_process.h"
#include "support/headless_peer.h"
#include "support/loopback_http_server.h"
#include "support/plugin_test_support.h"
#include "support/shell_test_support.h"
#include "support/test_support.h"

namespace qm::shell {
namespace {

using testing::ChildProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kExitRequestedLine = R"({"event":"app-exit-requested","target":null,"payload":null})";

std::string program_log(const TempDir& dir) { return read_file(testing::program_log_file(dir.path())); }

// Reads lines until the reply of `id` and answers it; events and other replies on the way are dropped.
nlohmann::json reply_of(ChildProcess& child, int id) {
  while (auto line = child.read_line()) {
    auto value = nlohmann::json::parse(*line);
    if (value.contains("id") && value["id"] == id) return value;
  }
  ADD_FAILURE() << "the output ended before the reply of " << id << "; the child ended with " << child.wait()
                << ", its standard error ending:\n"
                << child.stderr_tail();
  return nullptr;
}

// Reads lines until the exit-request event; false when the output ended first.
bool exit_requested(ChildProcess& child) {
  while (auto line = child.read_line()) {
    if (*line == kExitRequestedLine) return true;
  }
  return false;
}

// A started program whose loop runs (its first request answered).
struct Started {
  TempDir dir;
  ChildProcess child{QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path())};
  Started() {
    child.write_line(R"({"id":0,"cmd":"checkpoint_schema_version"})");
    EXPECT_EQ(reply_of(child, 0), (nlohmann::json{{"id", 0}, {"ok", 53}}));
  }
};

TEST(HeadlessExit, AnExitSignalAsksThePageAndItsConfirmationEndsTheRunWithZero) {
  for (const int signal_number : kExitSignals) {
    const std::string name(exit_signal_name(signal_number));
    SCOPED_TRACE(name);
    Started s;
    s.child.send_signal(signal_number);
    ASSERT_TRUE(exit_requested(s.child)) << "ended with " << s.child.wait();
    s.child.write_line(R"({"id":1,"cmd":"app_exit_confirm"})");
    EXPECT_EQ(reply_of(s.child, 1), (nlohmann::json{{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(s.child.wait(), 0) << s.child.stderr_tail();
    EXPECT_FALSE(s.child.ended_by_signal());
    const std::string log = program_log(s.dir);
    EXPECT_NE(log.find("[INFO][quire_mark_desktop_lib] " + name + " received: asking the application to exit"),
              std::string::npos)
        << log;
  }
}

TEST(HeadlessExit, ASecondSignalBeforeTheConfirmationEndsTheRunAtOnceWith128PlusItsNumber) {
  struct Case {
    int first;
    std::optional<int> held;  // a signal between them that leaves the exit held
    int second;
    int code;
  };
  // (SIGTERM, SIGHUP) is a logout's pair: the SIGHUP hurries nothing, and a later SIGTERM still does.
  const Case cases[] = {{SIGTERM, std::nullopt, SIGTERM, 143},
                        {SIGINT, std::nullopt, SIGINT, 130},
                        {SIGHUP, std::nullopt, SIGTERM, 143},
                        {SIGTERM, SIGHUP, SIGTERM, 143}};
  for (const Case& c : cases) {
    const std::string second(exit_signal_name(c.second));
    SCOPED_TRACE(std::string(exit_signal_name(c.first)) + (c.held ? ", then SIGHUP" : "") + ", then " + second);
    Started s;
    s.child.send_signal(c.first);
    ASSERT_TRUE(exit_requested(s.child)) << "ended with " << s.child.wait();
    if (c.held) {
      s.child.send_signal(*c.held);
      // Answered: the program still runs. Signals are taken before the next task, so the SIGHUP, sent
      // before this line, has been taken by now.
      s.child.write_line(R"({"id":1,"cmd":"checkpoint_schema_version"})");
      EXPECT_EQ(reply_of(s.child, 1), (nlohmann::json{{"id", 1}, {"ok", 53}}));
    }
    s.child.send_signal(c.second);
    // The code is the program's own exit, not the signal's default action.
    EXPECT_EQ(s.child.wait(), c.code) << s.child.stderr_tail();
    EXPECT_FALSE(s.child.ended_by_signal());
    const std::string log = program_log(s.dir);
    EXPECT_NE(log.find("[WARN][quire_mark_desktop_lib] " + second +
                       " received while the exit waits for the page: exiting at once with code " +
                       std::to_string(c.code)),
              std::string::npos)
        << log;
    if (c.held) {
      EXPECT_NE(log.find("[INFO][quire_mark_desktop_lib] SIGHUP received while the exit waits for the page: the exit "
                         "stays held"),
                std::string::npos)
          << log;
    }
  }
}

// How many runs the log shows: each says so as it starts.
std::size_t runs_started(const std::string& log) {
  std::size_t n = 0;
  for (auto at = log.find("] Quiremark "); at != std::string::npos; at = log.find("] Quiremark ", at + 1)) ++n;
  return n;
}

// Reads the child's output to its end, confirming on the way every exit the page is asked for; false when
// the output has not ended within `bound`: a run is left.
bool output_ends_confirming_exits(ChildProcess& child, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  int id = 1000;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const auto line = child.read_line_within(static_cast<int>(left));
    if (!line) return Clock::now() < deadline;
    if (*line != kExitRequestedLine) continue;
    try {
      child.write_line(R"({"id":)" + std::to_string(id++) + R"(,"cmd":"app_exit_confirm"})");
    } catch (const std::runtime_error&) {
      // It has ended meanwhile: its output ends next.
    }
  }
}

// A restart the page asked for, and an exit signal at some moment of it: before the page confirms the
// restart's exit (the page then confirming, or never answering, or a second SIGTERM coming), or as it
// confirms, from the moment the old run ends to the exec and the new run's start. Either the old run
// takes the signal, drops the restart and ends with the code its exit gives, or the signal came during
// the exec and the new run takes it as an exit request; the process never outlives it, and never dies by
// the signal's default action.
TEST(HeadlessExit, AnExitSignalDuringARestartEndsTheProgramAndLeavesNoRun) {
  enum class Moment { BeforeTheConfirmation, TwiceBeforeTheConfirmation, BeforeAPageThatNeverAnswers, AsItIsConfirmed };
  struct Case {
    std::string what;
    Moment moment;
    int delay_us;  // after the confirmation was sent
    int code;
  };
  const Case cases[] = {
      {"SIGTERM before the page confirms", Moment::BeforeTheConfirmation, 0, 0},
      {"SIGTERM twice before the page confirms", Moment::TwiceBeforeTheConfirmation, 0, 143},
      {"SIGTERM and a page that never confirms", Moment::BeforeAPageThatNeverAnswers, 0, 0},
      {"SIGTERM with the confirmation", Moment::AsItIsConfirmed, 0, 0},
      {"SIGTERM 0.2 ms after the confirmation", Moment::AsItIsConfirmed, 200, 0},
      {"SIGTERM 0.5 ms after the confirmation", Moment::AsItIsConfirmed, 500, 0},
      {"SIGTERM 1 ms after the confirmation", Moment::AsItIsConfirmed, 1000, 0},
      {"SIGTERM 2 ms after the confirmation", Moment::AsItIsConfirmed, 2000, 0},
      {"SIGTERM 5 ms after the confirmation", Moment::AsItIsConfirmed, 5000, 0},
      {"SIGTERM 20 ms after the confirmation", Moment::AsItIsConfirmed, 20000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Started s;
    s.child.write_line(R"({"id":1,"cmd":"plugin:process|restart"})");
    ASSERT_TRUE(exit_requested(s.child)) << "ended with " << s.child.wait();
    const std::string confirm = R"({"id":2,"cmd":"app_exit_confirm"})";
    // The first SIGTERM handed to the application, as the log says.
    auto signal_taken = [&] {
      s.child.send_signal(SIGTERM);
      ASSERT_TRUE(testing_support::eventually([&] {
        return program_log(s.dir).find("SIGTERM received: asking the application to exit") != std::string::npos;
      }));
    };
    switch (c.moment) {
      case Moment::BeforeTheConfirmation:
        signal_taken();
        s.child.write_line(confirm);
        break;
      case Moment::TwiceBeforeTheConfirmation:
        signal_taken();
        s.child.send_signal(SIGTERM);
        break;
      case Moment::BeforeAPageThatNeverAnswers:
        s.child.send_signal(SIGTERM);
        break;
      case Moment::AsItIsConfirmed:
        s.child.write_line(confirm);
        std::this_thread::sleep_for(std::chrono::microseconds(c.delay_us));
        s.child.send_signal(SIGTERM);
        break;
    }
    // Past the exit coordination's fallback and the exit watch's end.
    const bool ended = output_ends_confirming_exits(s.child, std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "a run was left";
    if (!ended) s.child.send_signal(SIGKILL);
    EXPECT_EQ(s.child.wait(), c.code) << s.child.stderr_tail();
    EXPECT_FALSE(s.child.ended_by_signal());
    const std::string log = program_log(s.dir);
    const std::size_t runs = runs_started(log);
    if (c.moment != Moment::AsItIsConfirmed) {
      EXPECT_EQ(runs, 1u) << log;
    }
    if (runs == 1) {
      EXPECT_NE(log.find("[INFO][quire_mark_desktop_lib] restart dropped: SIGTERM asked the program to exit"),
                std::string::npos)
          << log;
    } else {
      // The signal came during the exec: the new run took it as its exit request.
      EXPECT_EQ(runs, 2u) << log;
      const std::string new_run = log.substr(log.rfind("] Quiremark "));
      EXPECT_NE(new_run.find("[INFO][quire_mark_desktop_lib] SIGTERM received: asking the application to exit"),
                std::string::npos)
          << log;
    }
  }
}

// A loopback web server whose answer waits until the test names an instant (or until the server goes).
class LateServer {
 public:
  LateServer()
      : server_([this](const testing_support::LoopbackRequest&, const std::function<void(std::string)>&) {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return answer_at_.has_value(); });
          const Clock::time_point at = *answer_at_;
          lock.unlock();
          std::this_thread::sleep_until(at);
          return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate");
        }) {}
  ~LateServer() { answer_at(Clock::now()); }

  void answer_at(Clock::time_point at) {
    std::lock_guard lock(mu_);
    if (!answer_at_) answer_at_ = at;
    cv_.notify_all();
  }
  std::string url() const { return server_.url("/late"); }
  std::size_t requests() const { return server_.requests().size(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> answer_at_;
  testing_support::LoopbackHttpServer server_;  // last: it stops, its answer given, before the rest goes
};

// Opens a fetch of `url` in the program (answered at once); its resource id.
std::uint64_t open_fetch(ChildProcess& child, int id, const std::string& url) {
  const nlohmann::json request = {{"id", id}, {"cmd", "plugin:http|fetch"}, {"args", testing::fetch_args(url)}};
  child.write_line(request.dump());
  const nlohmann::json reply = reply_of(child, id);
  EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_number_unsigned()) << reply.dump();
  return reply.value("ok", std::uint64_t{0});
}

std::string fetch_send_line(int id, std::uint64_t rid) {
  return nlohmann::json{{"id", id}, {"cmd", "plugin:http|fetch_send"}, {"args", {{"rid", rid}}}}.dump();
}

// The batch: a fetch whose answer comes 12 s after the end of input (the end once cut what was still
// running 10 s after the reader met it, which a loaded machine may reach well after the close), and
// storage writes and reads queued beside it. Takes about 12 s.
TEST(HeadlessExit, WorkRunningPastTenSecondsAfterTheEndOfInputIsAnsweredWhole) {
  LateServer server;
  Started s;
  const std::uint64_t rid = open_fetch(s.child, 1, server.url());
  s.child.write_line(fetch_send_line(2, rid));
  constexpr int kWrites = 200;
  for (int i = 0; i < kWrites; ++i) {
    const std::string key = "late:" + std::to_string(i);
    s.child.write_line(nlohmann::json{{"id", 3 + 2 * i}, {"cmd", "set_kv"}, {"args", {{"key", key}, {"value", "v" + std::to_string(i)}}}}.dump());
    s.child.write_line(nlohmann::json{{"id", 4 + 2 * i}, {"cmd", "get_kv"}, {"args", {{"key", key}}}}.dump());
  }
  s.child.close_stdin();
  server.answer_at(Clock::now() + std::chrono::seconds(12));

  std::set<int> answered;
  while (auto line = s.child.read_line()) {
    const auto value = nlohmann::json::parse(*line);
    ASSERT_TRUE(value.contains("ok")) << *line;
    const int id = value["id"].get<int>();
    answered.insert(id);
    if (id == 2) {
      EXPECT_EQ(value["ok"]["status"], 200) << *line;
    } else if (id % 2 == 0) {
      EXPECT_EQ(value["ok"], "v" + std::to_string((id - 4) / 2)) << *line;
    }
  }
  std::set<int> all;
  for (int id = 2; id < 3 + 2 * kWrites; ++id) all.insert(id);
  EXPECT_EQ(answered, all);
  EXPECT_EQ(s.child.wait(), 0) << s.child.stderr_tail();
  EXPECT_FALSE(s.child.ended_by_signal());
}

// Once the peer is gone (its input ended, or its output failed) the program still waits for a fetch that
// never comes back. A signal then ends that wait at once, as an exit that a signal asked for and the page
// has not confirmed does when the peer goes: there is no page to ask, no ten seconds to wait for it. The
// log counts what was left: the fetch, and a reply that could not be written.
TEST(HeadlessExit, OnceThePeerIsGoneASignalsExitGoesAheadAtOnceAndTheRequestsLeftAreCounted) {
  enum class Order { InputEndsThenSignal, OutputFailsThenSignal, SignalThenInputEnds };
  struct Case {
    std::string what;
    Order order;
    int unanswered;
    std::string signal_line;  // the log's line of what let the exit go ahead (empty: either may)
  };
  const Case cases[] = {
      // Whether the signal or the end of input is taken first, the exit goes ahead at once.
      {"the input ends, then SIGTERM", Order::InputEndsThenSignal, 1, ""},
      {"the output fails, then SIGTERM", Order::OutputFailsThenSignal, 2,
       "[INFO][quire_mark_desktop_lib] SIGTERM received with nobody left to ask: exiting at once"},
      {"SIGTERM, then the input ends", Order::SignalThenInputEnds, 1,
       "[INFO][quire_mark_desktop_lib] the peer is gone while the exit a signal asked for waits for the page: "
       "exiting at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LateServer server;  // answers only as it goes
    Started s;
    const std::uint64_t rid = open_fetch(s.child, 1, server.url());
    s.child.write_line(fetch_send_line(2, rid));
    testing_support::eventually([&] { return server.requests() != 0; }, std::chrono::seconds(60));
    ASSERT_EQ(server.requests(), 1u);
    switch (c.order) {
      case Order::InputEndsThenSignal:
        s.child.close_stdin();
        s.child.send_signal(SIGTERM);
        break;
      case Order::OutputFailsThenSignal:
        s.child.close_stdout();
        s.child.write_line(R"({"id":3,"cmd":"checkpoint_schema_version"})");  // its answer cannot be written
        // The log has the failure once the program knows.
        testing_support::eventually([&] { return program_log(s.dir).find("the peer is gone") != std::string::npos; },
                                    std::chrono::seconds(60));
        s.child.send_signal(SIGTERM);
        break;
      case Order::SignalThenInputEnds:
        s.child.send_signal(SIGTERM);
        ASSERT_TRUE(exit_requested(s.child)) << "ended with " << s.child.wait();
        s.child.close_stdin();
        break;
    }
    EXPECT_EQ(s.child.wait(), 1) << s.child.stderr_tail();
    EXPECT_FALSE(s.child.ended_by_signal());
    const std::string log = program_log(s.dir);
    EXPECT_NE(log.find("[quire_mark_desktop_lib] SIGTERM received"), std::string::npos) << log;
    if (!c.signal_line.empty()) {
      EXPECT_NE(log.find(c.signal_line), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("exit coordination timed out"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN][quire_mark_desktop_lib::headless] exiting with " + std::to_string(c.unanswered) +
                       " of the requests read unanswered"),
              std::string::npos)
        << log;
  }
}

TEST(HeadlessExit, AStandardErrorNobodyReadsLeavesTheHostAnswering) {
  TempDir dir;
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()));
  child.close_stderr();
  // A line without an id is reported on the standard error only (and in the log file).
  child.write_line("not a request");
  child.write_line(R"({"id":1,"cmd":"checkpoint_schema_version"})");
  EXPECT_EQ(reply_of(child, 1), (nlohmann::json{{"id", 1}, {"ok", 53}}));
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(child.ended_by_signal());
  const std::string log = program_log(dir);
  EXPECT_NE(log.find("[WARN][quire_mark_desktop_lib::headless] invalid request line: "), std::string::npos) << log;
}

// A pipe nobody reads as the standard error (the test reads it only once the program has ended): the
// thousands of lines logged meanwhile fill it, and the program answers on, ends on SIGTERM, keeps every
// line in its log file and, once the pipe is read again, says on it how many lines it left out.
TEST(HeadlessExit, AStandardErrorNobodyReadsNeitherHoldsTheHostNorCutsTheLogFile) {
  Started s;
  constexpr int kLogged = 5000;
  for (int i = 0; i < kLogged; ++i) s.child.write_line("not a request " + std::to_string(i));
  s.child.write_line(R"({"id":1,"cmd":"checkpoint_schema_version"})");
  EXPECT_EQ(reply_of(s.child, 1), (nlohmann::json{{"id", 1}, {"ok", 53}}));
  s.child.send_signal(SIGTERM);
  ASSERT_TRUE(exit_requested(s.child)) << "ended with " << s.child.wait();
  s.child.write_line(R"({"id":2,"cmd":"app_exit_confirm"})");
  EXPECT_EQ(reply_of(s.child, 2), (nlohmann::json{{"id", 2}, {"ok", nullptr}}));
  EXPECT_EQ(s.child.wait(), 0);
  EXPECT_FALSE(s.child.ended_by_signal());
  const std::string log = program_log(s.dir);
  std::size_t kept = 0;
  for (auto at = log.find("invalid request line: "); at != std::string::npos;
       at = log.find("invalid request line: ", at + 1)) {
    ++kept;
  }
  EXPECT_EQ(kept, static_cast<std::size_t>(kLogged));
  EXPECT_TRUE(std::regex_search(s.child.stderr_text(),
                                std::regex(R"(\[WARN\]\[quire_mark_desktop_lib\] [1-9][0-9]* lines of the log were left out )"
                                           R"(of the standard error while it took none\n)")))
      << s.child.stderr_tail();
}

// The main thread held for good by a task of its loop (the program's test seam, QM_HOLD_MAIN_THREAD): the
// exit signals still end the program, kExitSignalGrace after the first one (SIGHUP alone too) with 128 +
// its number, and at once on a second SIGTERM or SIGINT; the log says why. A logout's SIGTERM and SIGHUP,
// sent together, are one arrival named by the SIGTERM. The cases run side by side.
TEST(HeadlessExit, AnExitSignalEndsTheProgramWhoseMainThreadNeverReturns) {
  struct Case {
    std::vector<int> signals;
    int code;
    bool at_once;
    std::string line;
    bool together = false;  // sent at once, as a logout sends them, rather than one after the other
  };
  const std::string target = "[WARN][quire_mark_desktop_lib] ";
  const Case cases[] = {
      {{SIGTERM}, 143, false, target + "the program still runs 12 s after SIGTERM: ending it with code 143"},
      {{SIGHUP}, 129, false, target + "the program still runs 12 s after SIGHUP: ending it with code 129"},
      {{SIGTERM, SIGTERM}, 143, true, target + "SIGTERM received again and the program has not ended: ending it with code 143"},
      {{SIGHUP, SIGINT}, 130, true, target + "SIGINT received again and the program has not ended: ending it with code 130"},
      {{SIGTERM, SIGHUP}, 143, false, target + "the program still runs 12 s after SIGTERM: ending it with code 143", true},
  };
  struct Run {
    TempDir dir;
    std::optional<ChildProcess> child;
    Clock::time_point signalled;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto run = std::make_unique<Run>();
    auto env = testing::isolated_environment(run->dir.path());
    env["QM_HOLD_MAIN_THREAD"] = (run->dir.path() / "held").string();
    run->child.emplace(QM_EXECUTABLE_PATH, std::vector<std::string>{"--headless"}, env);
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Run& run = *runs[i];
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(run.dir.path() / "held"); }))
        << "the main thread was not held";
    run.signalled = Clock::now();
    std::optional<int> earlier;
    for (const int signal_number : cases[i].signals) {
      // One after the other: signals pending together came together (two of a kind would be one), and the
      // program counts none of them as a second.
      if (earlier && !cases[i].together) {
        ASSERT_TRUE(testing_support::eventually([&] { return !testing::signal_pending(run.child->pid(), *earlier); }));
      }
      run.child->send_signal(signal_number);
      earlier = signal_number;
    }
  }
  // Those that end at once first, so that each end is timed as it comes.
  std::vector<std::size_t> order;
  for (const bool at_once : {true, false}) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (cases[i].at_once == at_once) order.push_back(i);
    }
  }
  for (const std::size_t i : order) {
    const Case& c = cases[i];
    Run& run = *runs[i];
    SCOPED_TRACE(c.line);
    EXPECT_EQ(run.child->wait(), c.code) << run.child->stderr_tail();
    const auto took = Clock::now() - run.signalled;
    EXPECT_FALSE(run.child->ended_by_signal());
    const std::string log = program_log(run.dir);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // Ended by the second signal, before the grace ran out: said by the program itself, not by a clock of
    // the test's, which a loaded machine would make late.
    if (c.at_once) {
      EXPECT_EQ(log.find("the program still runs"), std::string::npos) << log;
    } else {
      EXPECT_GE(took, kExitSignalGrace - std::chrono::milliseconds(500));
    }
  }
}

// Started with its standard output and standard error closed (`>&-` in a shell), the program writes
// nothing of its log anywhere but in its log file: not into the files it opens next (the single-instance
// lock among them).
TEST(HeadlessExit, WithItsStandardStreamsClosedTheLogGoesOnlyToTheLogFile) {
  TempDir dir;
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()), {1, 2});
  child.write_line("not a request");
  child.write_line(R"({"id":1,"cmd":"set_kv","args":{"key":"k","value":"v"}})");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0);
  const auto log_file = testing::program_log_file(dir.path());
  EXPECT_NE(read_file(log_file).find("invalid request line: "), std::string::npos);
  std::size_t looked_at = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.path().parent_path() == log_file.parent_path()) continue;
    ++looked_at;
    EXPECT_EQ(read_file(entry.path()).find("[quire_mark_desktop_lib"), std::string::npos) << entry.path();
  }
  EXPECT_GT(looked_at, 0u);
}

// The peer stops reading: the next answer cannot be written. The program ends by itself (its input stays
// open), with a code that is not 0 and a log line, and every write it acknowledged is in the database,
// as is the one it ran and could not answer.
TEST(HeadlessExit, AStandardOutputNobodyReadsEndsTheRunWithEveryAcknowledgedWriteKept) {
  TempDir dir;
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, testing::isolated_environment(dir.path()));
  auto set_line = [](int i) {
    return nlohmann::json{{"id", i}, {"cmd", "set_kv"}, {"args", {{"key", "kept:" + std::to_string(i)}, {"value", "v" + std::to_string(i)}}}}
        .dump();
  };
  constexpr int kAcknowledged = 50;
  for (int i = 0; i < kAcknowledged; ++i) {
    child.write_line(set_line(i));
    ASSERT_EQ(reply_of(child, i), (nlohmann::json{{"id", i}, {"ok", nullptr}}));
  }
  child.close_stdout();
  child.write_line(set_line(kAcknowledged));
  const int code = child.wait();
  EXPECT_NE(code, 0);
  EXPECT_FALSE(child.ended_by_signal()) << code;
  const std::string log = program_log(dir);
  EXPECT_NE(log.find("[ERROR][quire_mark_desktop_lib::headless] the output could not be written (Broken pipe (os "
                     "error 32)): the peer is gone; ending as at the end of the input"),
            std::string::npos)
      << log;

  auto conn = sql::Connection::open((testing::peer_data_dir(dir.path()) / "quire-mark.db").string(),
                                    SQLITE_OPEN_READONLY);
  for (int i = 0; i <= kAcknowledged; ++i) {
    sql::Statement st = conn.prepare("SELECT value_json FROM app_kv WHERE key = ?1");
    st.bind(1, "kept:" + std::to_string(i));
    ASSERT_TRUE(st.step()) << "kept:" << i;
    EXPECT_EQ(std::string(st.column_text(0)), "v" + std::to_string(i));
  }
}

// The desktop's opener, started for a link: it begins with nothing blocked and SIGPIPE and the exit
// signals at their default actions, not with the mask the program reads its exit signals under. A
// scripted xdg-open first on PATH writes down the signal state it began with.
TEST(HeadlessExit, TheProgramsItStartsBeginWithNoSignalBlocked) {
  TempDir dir;
  auto env = testing::isolated_environment(dir.path());
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto state = dir.path() / "opener-signals";
  testing::write_program(bin / "xdg-open", testing::signal_state_recorder(state, dir.path() / "opened"));
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  ChildProcess child(QM_EXECUTABLE_PATH, {"--headless"}, env);
  child.write_line(R"({"id":1,"cmd":"plugin:opener|open_url","args":{"url":"https://example.invalid/signals"}})");
  EXPECT_EQ(reply_of(child, 1), (nlohmann::json{{"id", 1}, {"ok", nullptr}}));
  testing_support::eventually([&] { return std::filesystem::exists(state); }, std::chrono::seconds(30));
  EXPECT_EQ(testing::signal_state_faults(read_file(state)), "");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0) << child.stderr_tail();
}

}  // namespace
}  // namespace qm::shell
