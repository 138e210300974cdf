// The program on a data folder whose file system lacks what a local disk gives: one that makes no sockets
// (sshfs answers EPERM), one without locks (a network file system whose lock service is missing answers
// ENOLCK, a FUSE file system that refuses them EOPNOTSUPP), and two mounts of one folder, whose locks are
// each their own mount's. The file systems are played by a library loaded into the program
// (tests/support/lock_refusal_preload.c) that fails those calls below the data folder as they do.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/file_locks.h"
#include "core/files.h"
#include "core/system_error_text.h"
#include "desktop/lock_holder.h"
#include "support/child_process.h"
#include "support/headless_peer.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qm::desktop {
namespace {

using Environment = std::map<std::string, std::string>;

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

struct Ended {
  int code;
  std::string errors;
};

Ended run_to_the_end(const Environment& env, const std::vector<std::string>& arguments) {
  std::vector<std::string> args{"--headless"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  shell::testing::ChildProcess run(QM_EXECUTABLE_PATH, args, env);
  run.close_stdin();
  const int code = run.wait();
  return {code, run.stderr_text()};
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
  const auto later = run_to_the_end(env, {book.string()});
  EXPECT_EQ(later.code, 0) << later.errors;
  EXPECT_EQ(first.call("external_open_take")["ok"]["paths"], (nlohmann::json{book.string()}));
  EXPECT_EQ(first.end_input_and_wait(), 0);
  const auto file = shell::testing::program_log_file(dir.path());
  EXPECT_EQ(read_file(file).find("cannot reach this instance"), std::string::npos) << read_file(file);
}

// A process that has ended: its number, which no process has now (for a while).
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A record in the lock file of a holder that runs, though the lock was free (it holds the lock through
// another mount of the folder): the start ends with code 1 before it writes anything (no log, no
// database), naming the holder, and the record stays. A holder that cannot be running is taken over: the
// run names itself there while it runs, and its clean end leaves no holder named.
TEST(DataFolderFileSystemTest, AStartOverTheRecordOfARunningHolderEndsNamingItAndAStaleOneIsTakenOver) {
  struct Case {
    const char* what;
    std::function<void(LockHolder&)> make;
    bool runs;
  };
  const Case cases[] = {
      {"a running process of this boot (this test's)", [](LockHolder&) {}, true},
      {"a process of another machine", [](LockHolder& h) { h.host = "reader-laptop"; }, true},
      {"a machine of the same host name",
       [](LockHolder& h) {
         h.machine = "0123456789abcdef0123456789abcdef";
         h.boot = "00000000-0000-0000-0000-000000000000";
       },
       true},
      {"a process of this boot that has ended", [](LockHolder& h) { h.pid = ended_process(); }, false},
      {"a number another process has taken since", [](LockHolder& h) { h.start += 1; }, false},
      {"this machine at an earlier boot", [](LockHolder& h) { h.boot = "00000000-0000-0000-0000-000000000000"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto data = shell::testing::peer_data_dir(dir.path());
    std::filesystem::create_directories(data);
    LockHolder holder = this_process_as_holder();
    holder.socket = "/run/user/elsewhere/com.quiremark.app/1-2.sock";
    c.make(holder);
    const std::string record = encode_lock_holder(holder);
    const auto lock = data / "single-instance.lock";
    std::ofstream(lock) << record;
    if (c.runs) {
      const auto run = run_to_the_end(shell::testing::isolated_environment(dir.path()), {});
      EXPECT_EQ(run.code, 1) << run.errors;
      EXPECT_NE(run.errors.find(fmt::format(
                    "The launch was not handed to the running instance: the data folder {} is in use by another "
                    "copy of Quiremark, process {} on host \"{}\"",
                    data.string(), holder.pid, holder.host)),
                std::string::npos)
          << run.errors;
      EXPECT_NE(run.errors.find("remove " + lock.string() + " and start again"), std::string::npos) << run.errors;
      EXPECT_EQ(read_file(lock), record);
      EXPECT_FALSE(std::filesystem::exists(data / "quire-mark.db"));
      EXPECT_FALSE(std::filesystem::exists(shell::testing::program_log_file(dir.path())));
    } else {
      shell::testing::HeadlessPeer run(dir.path());
      ASSERT_EQ(run.call("external_open_take")["ok"]["paths"], nlohmann::json::array());
      const auto named = decode_lock_holder(read_file(lock));
      ASSERT_TRUE(named.has_value()) << read_file(lock);
      EXPECT_EQ(named->pid, run.pid());
      EXPECT_FALSE(named->socket.empty());
      EXPECT_EQ(run.end_input_and_wait(), 0);
      EXPECT_EQ(read_file(lock), "");
    }
  }
}

// Locks the data folder's file system cannot give, the program's own or SQLite's on the database: the
// start ends at once with code 101 and an error that names the folder's file system as the cause, not a
// database that is locked or a disk that fails.
TEST(DataFolderFileSystemTest, LocksTheFileSystemCannotGiveAreNamedAsItsFault) {
  struct Case {
    const char* what;
    const char* refused;
    int error;
    std::string stage;
  };
  const Case cases[] = {
      {"the lock of the running instance, ENOLCK", "QM_REFUSE_FLOCK", ENOLCK,
       "error while building Quiremark desktop application: "},
      {"the lock of the running instance, EOPNOTSUPP", "QM_REFUSE_FLOCK", EOPNOTSUPP,
       "error while building Quiremark desktop application: "},
      {"the database's locks, ENOLCK", "QM_REFUSE_RECORD_LOCKS", ENOLCK, "database initialization failed: "},
      {"the database's locks, EOPNOTSUPP", "QM_REFUSE_RECORD_LOCKS", EOPNOTSUPP, "database initialization failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto env = on_refusing_file_system(dir.path(), {{c.refused, std::to_string(c.error)}});
    const auto data = shell::testing::peer_data_dir(dir.path());
    const std::string type = file_system_type(data);
    ASSERT_FALSE(type.empty());
    const auto run = run_to_the_end(env, {});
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
