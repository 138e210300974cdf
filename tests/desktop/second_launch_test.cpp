// Two `quiremark --headless` processes: the second, started with a book file while the first runs,
// hands the file to the first and ends; the first announces it and answers it to the next take. A later
// launch that cannot hand over ends with a code that is not 0 and never runs beside the first; one that
// comes while the first is ending waits for the instance that follows; the lock and the socket are the
// user's own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/unique_fd.h"
#include "desktop/single_instance.h"
#include "support/child_process.h"
#include "support/headless_peer.h"
#include "support/temp_dir.h"
#include "support/test_support.h"

namespace qm::desktop {
namespace {

std::map<std::string, std::string> environment(const std::filesystem::path& root) {
  return shell::testing::isolated_environment(root);
}

// The socket the running instance on the data folder of `root` names in its claim.
std::filesystem::path named_socket(const std::filesystem::path& root) {
  const auto holder = shell::testing::named_holder(shell::testing::peer_data_dir(root));
  return holder ? holder->socket : std::filesystem::path();
}

nlohmann::json next_json(shell::testing::ChildProcess& child) {
  auto line = child.read_line();
  if (!line) return nullptr;
  return nlohmann::json::parse(*line);
}

// The next line of the child that is not an event.
nlohmann::json next_reply(shell::testing::ChildProcess& child) {
  for (;;) {
    auto value = next_json(child);
    if (!value.is_object() || !value.contains("event")) return value;
  }
}

TEST(SecondLaunchTest, BookFileOfALaterLaunchReachesTheRunningInstance) {
  testing::TempDir dir;
  const auto book = dir.path() / "book.epub";
  std::ofstream(book) << "epub";
  const auto env = environment(dir.path());

  shell::testing::ChildProcess first(QM_EXECUTABLE_PATH, {"--headless"}, env);
  // The first take answers once start-up (and with it the external-file policy) is done.
  first.write_line(R"({"id":1,"cmd":"external_open_take"})");
  const auto take1 = next_json(first);
  ASSERT_TRUE(take1.is_object()) << first.stderr_text();
  ASSERT_TRUE(take1.contains("ok")) << take1.dump();
  EXPECT_EQ(take1["ok"]["paths"], nlohmann::json::array());
  const std::string epoch = take1["ok"]["epoch"];

  shell::testing::ChildProcess second(QM_EXECUTABLE_PATH, {"--headless", book.string()}, env);
  second.close_stdin();
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();

  const auto event = next_json(first);
  EXPECT_EQ(event, nlohmann::json::parse(R"({"event":"external-open-request","target":null,"payload":null})"));
  first.write_line(R"({"id":2,"cmd":"external_open_take"})");
  const auto take2 = next_json(first);
  EXPECT_EQ(take2, (nlohmann::json{{"id", 2}, {"ok", {{"epoch", epoch}, {"paths", {book.string()}}}}}));
  first.write_line(R"({"id":3,"cmd":"external_open_is_current","args":{"epoch":")" + epoch + R"("}})");
  EXPECT_EQ(next_json(first), (nlohmann::json{{"id", 3}, {"ok", true}}));
  // The other desktop commands answer through the same host.
  first.write_line(R"({"id":4,"cmd":"desktop_update_install"})");
  EXPECT_EQ(next_json(first), (nlohmann::json{{"id", 4}, {"error", "No software update is ready to install."}}));
  first.write_line(R"({"id":5,"cmd":"desktop_update_check","args":{"endpoint":"https://github.com/quiremark/quire-mark/releases/download/latest/latest.json"}})");
  EXPECT_EQ(next_json(first),
            (nlohmann::json{{"id", 5}, {"error", "Manifest URL does not match the expected GitHub release asset"}}));
  first.write_line(R"({"id":6,"cmd":"desktop_startup_enabled"})");
  EXPECT_EQ(next_json(first), (nlohmann::json{{"id", 6}, {"ok", false}}));
  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);
}

// The program's log file in a run on `root`, empty while there is none.
std::string program_log(const std::filesystem::path& root) {
  const auto file = shell::testing::program_log_file(root);
  return std::filesystem::exists(file) ? read_file(file) : std::string();
}

// How many runs have started on the data folder of `root`: each says so in the log as it starts.
std::size_t runs_started(const std::filesystem::path& root) {
  const std::string log = program_log(root);
  std::size_t n = 0;
  for (auto at = log.find("] Quiremark "); at != std::string::npos; at = log.find("] Quiremark ", at + 1)) ++n;
  return n;
}

// The book files a run's next take answers; the take answers once its start-up is done.
nlohmann::json taken_paths(shell::testing::HeadlessPeer& run) {
  return run.call("external_open_take")["ok"]["paths"];
}

// A later launch of the program with `arguments` in the environment `env`, its input closed: were it to
// run as an instance, it would end at once with 0 for want of a page.
int later_launch_in(const std::map<std::string, std::string>& env, const std::vector<std::string>& arguments,
                    std::string& errors) {
  auto ended = shell::testing::run_headless_to_the_end(env, arguments);
  errors = std::move(ended.errors);
  return ended.code;
}

int later_launch(const std::filesystem::path& root, const std::vector<std::string>& arguments, std::string& errors) {
  return later_launch_in(environment(root), arguments, errors);
}

// A later launch that the running instance does not take ends with a code that is not 0 and says why,
// before anything of a run of its own (the log, the database) is written; the running instance acts on
// none of it, and the next launch is handed over as ever.
TEST(SecondLaunchTest, ALaunchThatIsNotTakenEndsWithoutRunningAndTheRunningInstanceGoesOn) {
  struct Case {
    const char* what;
    bool stop_the_instance;
    std::vector<std::string> arguments;
    std::string said;
  };
  const Case cases[] = {
      {"the running instance is stopped", true, {"book.epub"}, "the running instance did not answer within 5 s"},
      {"more than 4096 arguments", false, std::vector<std::string>(4097, "book.epub"),
       "the running instance refused the launch: it has more than 4096 arguments"},
      {"more than 1 MiB", false, std::vector<std::string>(9, std::string(120 * 1024, 'b')),
       "the running instance refused the launch: it is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::ofstream(dir.path() / "book.epub") << "epub";
    std::ofstream(dir.path() / "next.epub") << "epub";
    shell::testing::HeadlessPeer first(environment(dir.path()));
    ASSERT_EQ(taken_paths(first), nlohmann::json::array());
    if (c.stop_the_instance) ::kill(first.pid(), SIGSTOP);
    std::vector<std::string> arguments;
    for (const auto& a : c.arguments) arguments.push_back(a == "book.epub" ? (dir.path() / a).string() : a);
    std::string errors;
    EXPECT_NE(later_launch(dir.path(), arguments, errors), 0) << errors;
    EXPECT_NE(errors.find(c.said), std::string::npos) << errors.substr(0, 2000);
    EXPECT_EQ(runs_started(dir.path()), 1u);
    if (c.stop_the_instance) ::kill(first.pid(), SIGCONT);
    // Taken in the order they came, so the launch before this one has been answered by now.
    EXPECT_EQ(later_launch(dir.path(), {(dir.path() / "next.epub").string()}, errors), 0) << errors;
    EXPECT_EQ(taken_paths(first), (nlohmann::json{(dir.path() / "next.epub").string()}));
    EXPECT_EQ(first.end_input_and_wait(), 0);
  }
}

// A runtime folder deep enough that the socket's path is longer than a Unix socket address holds (108
// bytes), and a data folder as deep: a later launch hands its book over all the same. So does one that
// knows no runtime folder (XDG_RUNTIME_DIR unset) while the running instance does: it reaches the socket
// the running instance names.
TEST(SecondLaunchTest, ALaterLaunchReachesTheRunningInstanceWhateverTheDataFolderPathsLength) {
  testing::TempDir dir;
  const auto root = dir.path() / std::string(60, 'd') / std::string(60, 'e');
  std::filesystem::create_directories(root);
  const auto book = root / "book.epub";
  std::ofstream(book) << "epub";
  const auto env = environment(root);
  shell::testing::HeadlessPeer first(env);
  ASSERT_EQ(taken_paths(first), nlohmann::json::array());
  ASSERT_GT(named_socket(root).native().size(), 108u);
  auto without_runtime_folder = env;
  without_runtime_folder.erase("XDG_RUNTIME_DIR");
  for (const auto& later_env : {env, without_runtime_folder}) {
    std::string errors;
    EXPECT_EQ(later_launch_in(later_env, {book.string()}, errors), 0) << errors;
    EXPECT_EQ(runs_started(root), 1u) << program_log(root);
    EXPECT_EQ(taken_paths(first), (nlohmann::json{book.string()}));
  }
  EXPECT_EQ(first.end_input_and_wait(), 0);
}

// A running instance that cannot listen (a folder holds the socket's place in the runtime folder): a later
// launch learns it at once, not after the wait for an instance to take it, and ends with code 1 saying why
// and where; the running instance's log file says why too, and it runs on.
TEST(SecondLaunchTest, ALaterLaunchLearnsAtOnceThatTheRunningInstanceCannotListen) {
  testing::TempDir dir;
  const auto book = dir.path() / "book.epub";
  std::ofstream(book) << "epub";
  const auto env = environment(dir.path());
  const auto data = shell::testing::peer_data_dir(dir.path());
  std::filesystem::create_directories(data);
  const auto socket =
      second_launch_socket_folder(dir.path() / "run", "com.quiremark.app").folder / second_launch_socket_name(data);
  std::filesystem::create_directories(socket / "kept");
  shell::testing::HeadlessPeer first(env);
  ASSERT_EQ(taken_paths(first), nlohmann::json::array());
  const std::string reason = "cannot listen on " + socket.string() + ": Address already in use";
  const std::string log = program_log(dir.path());
  EXPECT_NE(log.find("[ERROR][quire_mark_desktop_lib::single_instance] Later launches cannot reach this instance: " +
                     reason),
            std::string::npos)
      << log;
  std::string errors;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(later_launch(dir.path(), {book.string()}, errors), 1) << errors;
  EXPECT_LT(std::chrono::steady_clock::now() - started, kSecondLaunchSuccessorWait / 2);
  EXPECT_NE(errors.find("The launch was not handed to the running instance: the running instance takes no launches: " +
                        reason),
            std::string::npos)
      << errors;
  EXPECT_EQ(runs_started(dir.path()), 1u);
  EXPECT_EQ(taken_paths(first), nlohmann::json::array());
  EXPECT_EQ(first.end_input_and_wait(), 0);
}

// Connections that send nothing are each served by their own deadline: a launch behind three of them is
// taken within its wait, as at any other time.
TEST(SecondLaunchTest, IdleConnectionsDoNotHoldALaunchBack) {
  testing::TempDir dir;
  const auto book = dir.path() / "book.epub";
  std::ofstream(book) << "epub";
  shell::testing::HeadlessPeer first(environment(dir.path()));
  ASSERT_EQ(taken_paths(first), nlohmann::json::array());
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = named_socket(dir.path()).string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    idle.push_back(std::move(fd));
  }
  std::string errors;
  EXPECT_EQ(later_launch(dir.path(), {book.string()}, errors), 0) << errors;
  EXPECT_EQ(runs_started(dir.path()), 1u) << program_log(dir.path());
  EXPECT_EQ(taken_paths(first), (nlohmann::json{book.string()}));
  EXPECT_EQ(first.end_input_and_wait(), 0);
}

// The single-instance lock is the run's own regular file: anything else in its place stops the start at
// once with an error that names it, before the run writes anything (no log, no database), and a link
// there is not followed.
TEST(SecondLaunchTest, ALockThatCannotBeTakenStopsTheStart) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& lock, const std::filesystem::path& elsewhere)> put;
    std::string said;
  };
  const Case cases[] = {
      {"a folder in its place",
       [](const auto& lock, const auto&) { std::filesystem::create_directory(lock); }, "Is a directory"},
      {"a link in its place",
       [](const auto& lock, const auto& elsewhere) { std::filesystem::create_symlink(elsewhere, lock); },
       "is a symbolic link, which is not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto book = dir.path() / "book.epub";
    std::ofstream(book) << "epub";
    const auto data = shell::testing::peer_data_dir(dir.path());
    std::filesystem::create_directories(data);
    const auto lock = data / "single-instance.lock";
    c.put(lock, dir.path() / "elsewhere");
    std::string errors;
    EXPECT_EQ(later_launch(dir.path(), {book.string()}, errors), 101) << errors;
    EXPECT_NE(errors.find(lock.string()), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(data)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, (std::vector<std::string>{"single-instance.lock"}));
    EXPECT_FALSE(std::filesystem::exists(shell::testing::program_log_file(dir.path())));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "elsewhere")));
  }
}

// A launch that comes while the running instance waits for its exit is not taken by it: it waits for the
// instance that follows, which is the one a restart starts, or itself once the exit is over, and its book
// is opened there, once.
TEST(SecondLaunchTest, ALaunchDuringTheExitWaitOpensItsBookInTheInstanceThatFollows) {
  struct Case {
    const char* what;
    bool restart;
  };
  for (const Case c : {Case{"an exit on SIGTERM", false}, Case{"a restart the page asks for", true}}) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto book = dir.path() / "book.epub";
    std::ofstream(book) << "epub";
    const auto env = environment(dir.path());
    shell::testing::HeadlessPeer first(env);
    ASSERT_EQ(taken_paths(first), nlohmann::json::array());
    if (c.restart) {
      EXPECT_TRUE(first.call("plugin:process|restart")["ok"].is_null());
    } else {
      ::kill(first.pid(), SIGTERM);
    }
    ASSERT_TRUE(first.event_comes("app-exit-requested", 30'000));
    shell::testing::ChildProcess later(QM_EXECUTABLE_PATH, {"--headless", book.string()}, env);
    ASSERT_TRUE(testing_support::eventually([&] {
      return program_log(dir.path()).find("A later launch was told to wait: this instance is ending") !=
             std::string::npos;
    })) << program_log(dir.path());
    EXPECT_TRUE(first.call("app_exit_confirm").contains("ok"));
    if (c.restart) {
      // The run the restart started takes the launch, and the book is queued in it.
      later.close_stdin();
      EXPECT_EQ(later.wait(), 0) << later.stderr_text();
      ASSERT_TRUE(testing_support::eventually([&] { return runs_started(dir.path()) == 2; }));
      EXPECT_EQ(taken_paths(first), (nlohmann::json{book.string()}));
      EXPECT_EQ(first.end_input_and_wait(), 0);
    } else {
      EXPECT_EQ(first.wait(), 0);
      // The later launch is the instance now, with its own book.
      later.write_line(R"({"id":1,"cmd":"external_open_take"})");
      const auto take = next_reply(later);
      ASSERT_TRUE(take.is_object()) << later.stderr_text();
      EXPECT_EQ(take["ok"]["paths"], (nlohmann::json{book.string()})) << take.dump();
      later.close_stdin();
      EXPECT_EQ(later.wait(), 0);
    }
    EXPECT_EQ(runs_started(dir.path()), 2u) << program_log(dir.path());
  }
}

// A process of another user that holds the lock and listens on the socket (a data folder left open to
// others) is no running instance of this user's: the later launch ends with a code that is not 0 and
// sends it nothing, neither the book's path nor the working folder.
TEST(SecondLaunchTest, AListenerOfAnotherUserNeverHearsTheLaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of a second user can only be started by root";
  constexpr uid_t kOther = 65534;
  testing::TempDir dir;
  const auto book = dir.path() / "book.epub";
  std::ofstream(book) << "epub";
  const auto data = shell::testing::peer_data_dir(dir.path());
  std::filesystem::create_directories(data);
  for (auto p = data; p != dir.path().parent_path(); p = p.parent_path()) {
    std::filesystem::permissions(p, std::filesystem::perms::all);
  }
  const std::string lock = (data / "single-instance.lock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = (data / "listening.sock").string();
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int ready[2], heard[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(heard), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The other user's listener: it takes the lock, answers every connection as a running instance
    // would, and reports how many bytes it heard once the test closes its end of `ready`.
    ::close(ready[0]);
    ::close(heard[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
    const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0 || listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
      ::_exit(3);
    }
    [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
    long total = 0;
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {ready[1], POLLERR, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) break;
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) continue;
      char buf[4096];
      for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += n;
      [[maybe_unused]] auto k = ::send(conn, "k", 1, MSG_NOSIGNAL);
      ::close(conn);
    }
    [[maybe_unused]] auto h = ::write(heard[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(heard[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  // Its claim names it with its socket, as a running instance names itself.
  LockHolder holder = this_process_as_holder();
  holder.pid = other;
  int error = 0;
  holder.start = process_start(other, error).value_or(0);
  holder.socket = socket_path;
  std::ofstream(data / kHolderClaimName) << encode_lock_holder(holder);
  std::string errors;
  EXPECT_NE(later_launch(dir.path(), {book.string()}, errors), 0) << errors;
  EXPECT_NE(errors.find("is of another user"), std::string::npos) << errors;
  ::close(ready[0]);
  long total = -1;
  EXPECT_EQ(::read(heard[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  EXPECT_EQ(total, 0);
  ::close(heard[0]);
  int status = 0;
  ::waitpid(other, &status, 0);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qm::desktop
