// The program on a data folder whose file system lacks what a local disk gives: one that makes no sockets
// (sshfs answers EPERM), one without locks (a network file system whose lock service is missing answers
// ENOLCK, a FUSE file system that refuses them EOPNOTSUPP), one without hard links (exFAT), and two mounts
// of one folder, whose locks are each their own mount's. The file systems are played by a library loaded
// into the program (tests/support/lock_refusal_preload.c) that fails those calls below the data folder as
// they do.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/file_locks.h"
#include "core/files.h"
#include "core/system_error_text.h"
#include "desktop/holder_claim.h"
#include "desktop/lock_holder.h"
#include "support/child_process.h"
#include "support/headless_peer.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/test_support.h"

namespace qm::desktop {
namespace {

using Environment = std::map<std::string, std::string>;
using shell::testing::ended_process;
using shell::testing::run_headless_to_the_end;

// A run on the data folder of `root`, on a file system that answers the calls `refusals` names (the
// variables of lock_refusal_preload.c) with their errno.
Environment on_refusing_file_system(const std::filesystem::path& root, const Environment& refusals) {
  auto env = shell::testing::isolated_environment(root);
  const auto data = shell::testing::peer_data_dir(root);
  std::filesystem::create_directories(data);
  env["LD_PRELOAD"] = testing_support::lock_refusal_preload_path();
  env["QM_REFUSE_UNDER"] = std::filesystem::canonical(data).string();
  // An address-sanitized program wants its runtime first among the libraries it starts with.
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  for (const auto& [name, value] : refusals) env[name] = value;
  return env;
}

// Whether the data folder of `root` names no holder: no claim, nothing in the lock file.
bool names_no_holder(const std::filesystem::path& root) {
  const auto data = shell::testing::peer_data_dir(root);
  return !std::filesystem::exists(std::filesystem::symlink_status(data / kHolderClaimName)) &&
         read_file(data / "single-instance.lock").empty();
}

// Where the data folder makes no sockets, a later launch still reaches the running instance, and its book
// is queued there.
TEST(DataFolderFileSystemTest, ALaterLaunchReachesTheRunningInstanceWhereTheDataFolderMakesNoSockets) {
  testing::TempDir dir;
  const auto book = dir.path() / "book.epub";
  std::ofstream(book) << "epub";
  const auto env = on_refusing_file_system(dir.path(), {{"QM_REFUSE_BIND", std::to_string(EPERM)}});
  shell::testing::HeadlessPeer first(env);
  ASSERT_EQ(first.call("external_open_take")["ok"]["paths"], nlohmann::json::array());
  const auto later = run_headless_to_the_end(env, {book.string()});
  EXPECT_EQ(later.code, 0) << later.errors;
  EXPECT_EQ(first.call("external_open_take")["ok"]["paths"], (nlohmann::json{book.string()}));
  EXPECT_EQ(first.end_input_and_wait(), 0);
  const auto file = shell::testing::program_log_file(dir.path());
  EXPECT_EQ(read_file(file).find("cannot reach this instance"), std::string::npos) << read_file(file);
}

// The claim of a holder that runs, though the lock was free (it holds the lock through another mount of
// the folder), or a claim this build cannot read: the start ends with code 1 before it writes anything
// (no log, no database), naming the holder or the file, and the claim stays. A holder that cannot be
// running is taken over: the run names itself there while it runs, and its clean end leaves no holder
// named.
TEST(DataFolderFileSystemTest, AStartOverTheClaimOfARunningHolderEndsNamingItAndAStaleOneIsTakenOver) {
  const std::string kEarlierBoot = "00000000-0000-0000-0000-000000000000";
  struct Case {
    const char* what;
    std::function<std::string(LockHolder&)> make;  // the claim's bytes, from the record of this test
    enum { Runs, Unreadable, TakenOver } outcome;
  };
  const auto record = [](const LockHolder& h) { return encode_lock_holder(h); };
  const Case cases[] = {
      {"a running process of this boot (this test's)", [&](LockHolder& h) { return record(h); }, Case::Runs},
      {"a running process of this boot under the host name it had",
       [&](LockHolder& h) {
         h.host = "old-name";
         return record(h);
       },
       Case::Runs},
      {"a process of another machine",
       [&](LockHolder& h) {
         h.machine = "0123456789abcdef0123456789abcdef";
         h.boot = kEarlierBoot;
         return record(h);
       },
       Case::Runs},
      {"this machine's id at another boot under another host name",
       [&](LockHolder& h) {
         h.host = "reader-laptop";
         h.boot = kEarlierBoot;
         return record(h);
       },
       Case::Runs},
      {"a record of a later build", [](LockHolder&) { return std::string("quiremark-lock-holder 2\nhost h\n"); },
       Case::Unreadable},
      {"a record larger than any", [&](LockHolder& h) { return record(h) + std::string(64 * 1024, 'x') + "\n"; },
       Case::Unreadable},
      {"a record cut short", [&](LockHolder& h) { return record(h).substr(0, 40); }, Case::Unreadable},
      {"a process of this boot that has ended",
       [&](LockHolder& h) {
         h.pid = ended_process();
         return record(h);
       },
       Case::TakenOver},
      {"an ended process of this boot under the host name it had",
       [&](LockHolder& h) {
         h.pid = ended_process();
         h.host = "old-name";
         return record(h);
       },
       Case::TakenOver},
      {"a number another process has taken since",
       [&](LockHolder& h) {
         h.start += 1;
         return record(h);
       },
       Case::TakenOver},
      {"this machine at an earlier boot",
       [&](LockHolder& h) {
         h.boot = kEarlierBoot;
         return record(h);
       },
       Case::TakenOver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto data = shell::testing::peer_data_dir(dir.path());
    std::filesystem::create_directories(data);
    LockHolder holder = this_process_as_holder();
    holder.socket = "/run/user/elsewhere/com.quiremark.app/1-2.sock";
    const std::string bytes = c.make(holder);
    const auto claim = data / kHolderClaimName;
    std::ofstream(claim) << bytes;
    if (c.outcome != Case::TakenOver) {
      const auto run = run_headless_to_the_end(shell::testing::isolated_environment(dir.path()));
      EXPECT_EQ(run.code, 1) << run.errors;
      const std::string named =
          c.outcome == Case::Runs
              ? fmt::format("This launch does not run: the data folder {} is in use by another copy of Quiremark, "
                            "process {} on host \"{}\"",
                            data.string(), holder.pid, holder.host)
              : fmt::format("This launch does not run: the data folder {} may be in use by another copy of "
                            "Quiremark: {}, which names the copy that holds it, cannot be read (",
                            data.string(), claim.string());
      EXPECT_NE(run.errors.find(named), std::string::npos) << run.errors;
      EXPECT_NE(run.errors.find("remove " + claim.string() + " and start again"), std::string::npos) << run.errors;
      EXPECT_EQ(read_file(claim), bytes);
      EXPECT_FALSE(std::filesystem::exists(data / "quire-mark.db"));
      EXPECT_FALSE(std::filesystem::exists(shell::testing::program_log_file(dir.path())));
    } else {
      shell::testing::HeadlessPeer run(dir.path());
      ASSERT_EQ(run.call("external_open_take")["ok"]["paths"], nlohmann::json::array());
      const auto named = shell::testing::named_holder(data);
      ASSERT_TRUE(named.has_value()) << read_file(claim);
      EXPECT_EQ(named->pid, run.pid());
      EXPECT_FALSE(named->socket.empty());
      EXPECT_EQ(run.end_input_and_wait(), 0);
      EXPECT_TRUE(names_no_holder(dir.path()));
    }
  }
}

// Two starts at once through two lock domains (each takes the lock, as through a mount of its own): the
// first is held just after it judged the data folder free, before it listens; the second, started then,
// is refused naming the first, and the first runs on. So on a file system without hard links, where the
// claim is created in place.
TEST(DataFolderFileSystemTest, OfTwoStartsThroughTwoLockDomainsOnlyOneRuns) {
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "links" : "no links");
    testing::TempDir dir;
    Environment refusals{{"QM_FLOCK_ALWAYS", "1"}};
    if (!links) refusals["QM_REFUSE_LINK"] = std::to_string(EPERM);
    const auto env = on_refusing_file_system(dir.path(), refusals);
    auto held_env = env;
    held_env["QM_HOLD_BIND"] = dir.path().string();
    shell::testing::HeadlessPeer first(held_env);
    // Let go before the first is ended, whatever fails on the way.
    struct Release {
      std::filesystem::path marker;
      void operator()() const { std::ofstream(marker) << ""; }
      ~Release() { (*this)(); }
    } release{dir.path() / "release"};
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(dir.path() / "held"); }))
        << "the first start was not held";
    const auto second = run_headless_to_the_end(env);
    release();
    EXPECT_EQ(second.code, 1) << second.errors;
    EXPECT_NE(second.errors.find(fmt::format("This launch does not run: the data folder {} is in use by another "
                                             "copy of Quiremark, process {} on host",
                                             shell::testing::peer_data_dir(dir.path()).string(), first.pid())),
              std::string::npos)
        << second.errors;
    EXPECT_EQ(first.call("external_open_take")["ok"]["paths"], nlohmann::json::array());
    const auto named = shell::testing::named_holder(shell::testing::peer_data_dir(dir.path()));
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->pid, first.pid());
    EXPECT_EQ(first.end_input_and_wait(), 0);
    EXPECT_TRUE(names_no_holder(dir.path()));
  }
}

// The end the exit signals force on a program whose main thread never returns (a second SIGTERM) still
// takes the running instance's claim away: a start through another mount is not kept out by a copy that
// has gone.
TEST(DataFolderFileSystemTest, AForcedEndLeavesNoHolderNamed) {
  testing::TempDir dir;
  auto env = shell::testing::isolated_environment(dir.path());
  env["QM_HOLD_MAIN_THREAD"] = (dir.path() / "held").string();
  shell::testing::ChildProcess run(QM_EXECUTABLE_PATH, {"--headless"}, env);
  ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(dir.path() / "held"); }));
  ASSERT_TRUE(shell::testing::named_holder(shell::testing::peer_data_dir(dir.path())).has_value());
  run.send_signal(SIGTERM);
  // The second comes once the first is taken, so that the two are not one.
  ASSERT_TRUE(testing_support::eventually([&] { return !shell::testing::signal_pending(run.pid(), SIGTERM); }));
  run.send_signal(SIGTERM);
  EXPECT_EQ(run.wait(), 128 + SIGTERM) << run.stderr_tail();
  EXPECT_TRUE(names_no_holder(dir.path()));
}

// Locks the data folder's file system cannot give, the program's own or SQLite's on the database: the
// start ends at once with code 101 and an error that names the folder's file system as the cause, not a
// database that is locked or a disk that fails. A file system that refuses only the locks of an open
// file (OFD), which the probe tries first, gives SQLite's own kind: the start runs.
TEST(DataFolderFileSystemTest, LocksTheFileSystemCannotGiveAreNamedAsItsFault) {
  struct Case {
    const char* what;
    const char* refused;
    int error;
    std::string stage;  // empty: the start runs
  };
  const std::string building = "error while building Quiremark desktop application: ";
  const std::string opening = "database initialization failed: ";
  const Case cases[] = {
      {"the lock of the running instance, ENOLCK", "QM_REFUSE_FLOCK", ENOLCK, building},
      {"the lock of the running instance, EOPNOTSUPP", "QM_REFUSE_FLOCK", EOPNOTSUPP, building},
      {"the lock of the running instance, ENOSYS", "QM_REFUSE_FLOCK", ENOSYS, building},
      {"the database's locks, ENOLCK", "QM_REFUSE_RECORD_LOCKS", ENOLCK, opening},
      {"the database's locks, EOPNOTSUPP", "QM_REFUSE_RECORD_LOCKS", EOPNOTSUPP, opening},
      {"the database's locks, ENOSYS", "QM_REFUSE_RECORD_LOCKS", ENOSYS, opening},
      {"the locks of an open file alone, EOPNOTSUPP", "QM_REFUSE_OFD_LOCKS", EOPNOTSUPP, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto env = on_refusing_file_system(dir.path(), {{c.refused, std::to_string(c.error)}});
    const auto data = shell::testing::peer_data_dir(dir.path());
    const std::string type = file_system_type(data);
    ASSERT_FALSE(type.empty());
    const auto run = run_headless_to_the_end(env);
    if (c.stage.empty()) {
      EXPECT_EQ(run.code, 0) << run.errors;
      EXPECT_TRUE(std::filesystem::exists(data / "quire-mark.db"));
      continue;
    }
    EXPECT_EQ(run.code, 101) << run.errors;
    EXPECT_NE(run.errors.find(fmt::format("{}[internal] The data folder {} is on a file system ({}) that cannot lock "
                                          "files ({} (os error {})): Quiremark keeps its data only on a file system "
                                          "that can",
                                          c.stage, data.string(), type, system_error_message(c.error), c.error)),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(run.errors.find("database is locked"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("disk I/O error"), std::string::npos) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(data / "quire-mark.db"));
  }
}

}  // namespace
}  // namespace qm::desktop
