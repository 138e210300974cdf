#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "core/files.h"
#include "desktop/external_open_queue.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

// The holder the lock file of the data folder names, if any.
std::optional<LockHolder> holder_of(const std::filesystem::path& data) {
  return decode_lock_holder(read_file(data / "single-instance.lock"));
}

// Collects forwarded launches from the listener thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
  void push(SecondLaunch l) {
    std::lock_guard lock(mu);
    launches.push_back(std::move(l));
    cv.notify_all();
  }
  std::vector<SecondLaunch> wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    // The bound only keeps a broken listener from hanging the test run.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return launches.size() >= n; }));
    return launches;
  }
};

TEST(SecondLaunchFrameTest, RoundTripAndDamagedFrames) {
  const SecondLaunch launch{{"/usr/bin/quiremark", "b\xff.epub", ""}, std::filesystem::path("/home/r")};
  const std::string frame = encode_second_launch(launch);
  EXPECT_EQ(decode_second_launch(frame), launch);
  const SecondLaunch no_dir{{"q"}, std::nullopt};
  EXPECT_EQ(decode_second_launch(encode_second_launch(no_dir)), no_dir);
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{9}, frame.size() - 1}) {
    EXPECT_EQ(decode_second_launch(frame.substr(0, cut)), std::nullopt) << cut;
  }
  EXPECT_EQ(decode_second_launch(frame + "x"), std::nullopt);
  EXPECT_EQ(decode_second_launch("QMSI2" + frame.substr(5)), std::nullopt);
}

TEST(SingleInstanceTest, LaterLaunchIsForwardedWithArgumentsAndWorkingDirectory) {
  testing::TempDir dir;
  Inbox inbox;
  const auto data = dir.path() / "data", sockets = dir.path() / "run";
  auto first = SingleInstance::acquire(data, sockets, {{"quiremark"}, dir.path()},
                                       [&](SecondLaunch l, std::shared_ptr<SecondLaunchReply> reply) {
                                         if (reply->take()) inbox.push(std::move(l));
                                       });
  ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
  struct stat st {};
  const auto socket = sockets / second_launch_socket_name(data);
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sockets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(holder_of(data).value_or(LockHolder{}).socket, socket);

  // The later launches find the socket through the record, wherever they would have put one themselves.
  const SecondLaunch later{{"/usr/bin/quiremark", "book.epub", "--flag"}, std::filesystem::path("/srv/books")};
  auto second = SingleInstance::acquire(data, dir.path() / "elsewhere", later, [](SecondLaunch, auto) { FAIL(); });
  EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
  auto third = SingleInstance::acquire(data, sockets, {{"q"}, std::nullopt}, nullptr);
  EXPECT_EQ(third->role(), SingleInstance::Role::Secondary);
  const auto got = inbox.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], later);
  EXPECT_EQ(got[1], (SecondLaunch{{"q"}, std::nullopt}));

  // When the first instance ends, its record and its socket go, and the next launch becomes the running
  // one.
  first.reset();
  EXPECT_EQ(read_file(data / "single-instance.lock"), "");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  auto next = SingleInstance::acquire(data, sockets, {{"q"}, std::nullopt}, nullptr);
  EXPECT_EQ(next->role(), SingleInstance::Role::Primary);
}

struct QueueHost : ExternalOpenHost {
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  void offer_deep_link(const std::vector<std::string>&) override {}
  bool bring_main_window_forward() override { return true; }
  void emit_external_open_request() override {
    std::lock_guard lock(mu);
    ++events;
    cv.notify_all();
  }
};

// The running instance hands a forwarded book file to the external-open queue and announces it.
TEST(SingleInstanceTest, ForwardedBookFileReachesTheExternalOpenQueue) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "book.epub") << "epub";
  ExternalOpenQueue queue;
  queue.state.with([](ExternalOpenFields& f) { set_external_file_policy(f, true, false); });
  QueueHost host;
  auto first = SingleInstance::acquire(dir.path() / "data", dir.path() / "run", {{"quiremark"}, std::nullopt},
                                       [&](SecondLaunch l, std::shared_ptr<SecondLaunchReply> reply) {
                                         if (reply->take()) on_second_instance(host, queue, l.arguments, l.working_dir);
                                       });
  auto second =
      SingleInstance::acquire(dir.path() / "data", dir.path() / "run", {{"quiremark", "book.epub"}, dir.path()}, nullptr);
  ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
  {
    std::unique_lock lock(host.mu);
    ASSERT_TRUE(host.cv.wait_for(lock, std::chrono::seconds(30), [&] { return host.events == 1; }));
  }
  EXPECT_EQ(take_external_open_files(queue).paths, (std::vector<std::string>{(dir.path() / "book.epub").string()}));
}

// A process of this test's own for a holder to name: it runs until the object ends (its pipe closes).
class OtherProcess {
 public:
  OtherProcess() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[1]);
      char byte;
      [[maybe_unused]] auto n = ::read(ends[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ends[0]);
    write_end_ = ends[1];
  }
  ~OtherProcess() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::close(write_end_);
    ::waitpid(pid_, nullptr, 0);
    ended_ = pid_;
    pid_ = -1;
  }
  // The holder it is while it runs (or was, once it ended): this machine, this boot, its number and start.
  LockHolder as_holder() const {
    LockHolder h = this_process_as_holder();
    h.pid = pid_ > 0 ? pid_ : ended_;
    int error = 0;
    h.start = process_start(h.pid, error).value_or(start_);
    start_ = h.start;
    h.socket = "/nowhere/it.sock";
    return h;
  }

 private:
  pid_t pid_ = -1, ended_ = -1;
  int write_end_ = -1;
  mutable std::uint64_t start_ = 0;
};

// A start that takes the lock but finds a record naming a holder that may still run (the lock, on a
// network or FUSE file system, is only as wide as the mount it was taken through) stays out, naming the
// holder and the way on, and leaves the record as it was; a holder that cannot be running is taken over,
// and the record names the new instance from then on.
TEST(SingleInstanceTest, AHolderThatMayStillRunKeepsTheStartOutAndOneThatCannotIsTakenOver) {
  struct Case {
    const char* what;
    std::function<LockHolder(OtherProcess&)> holder;
    bool refused;
  };
  const Case cases[] = {
      {"a live process of this boot", [](OtherProcess& p) { return p.as_holder(); }, true},
      {"a process of another machine",
       [](OtherProcess& p) {
         LockHolder h = p.as_holder();
         h.host = "reader-laptop";
         return h;
       },
       true},
      {"a machine of the same host name",
       [](OtherProcess& p) {
         LockHolder h = p.as_holder();
         h.machine = "0123456789abcdef0123456789abcdef";
         h.boot = "00000000-0000-0000-0000-000000000000";
         return h;
       },
       true},
      {"a process of this boot that has ended",
       [](OtherProcess& p) {
         LockHolder h = p.as_holder();
         p.end();
         return h;
       },
       false},
      {"a process number that another process has taken since",
       [](OtherProcess& p) {
         LockHolder h = p.as_holder();
         h.start += 1;
         return h;
       },
       false},
      {"this machine at an earlier boot",
       [](OtherProcess& p) {
         LockHolder h = p.as_holder();
         h.boot = "00000000-0000-0000-0000-000000000000";
         return h;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    OtherProcess other;
    const LockHolder named = c.holder(other);
    const std::string record = encode_lock_holder(named);
    std::ofstream(data / "single-instance.lock") << record;
    if (c.refused) {
      try {
        SingleInstance::acquire(data, dir.path() / "run", {{"q"}, std::nullopt}, nullptr);
        ADD_FAILURE() << "the start ran beside the holder";
      } catch (const SecondLaunchNotTaken& e) {
        const std::string said = e.what();
        EXPECT_NE(said.find(fmt::format("in use by another copy of Quiremark, process {} on host \"{}\"", named.pid,
                                        named.host)),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("remove " + (data / "single-instance.lock").string() + " and start again"),
                  std::string::npos)
            << said;
      }
      EXPECT_EQ(read_file(data / "single-instance.lock"), record);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "run"));
    } else {
      auto instance = SingleInstance::acquire(data, dir.path() / "run", {{"q"}, std::nullopt}, nullptr);
      EXPECT_EQ(instance->role(), SingleInstance::Role::Primary);
      const auto now = holder_of(data);
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->pid, ::getpid());
      EXPECT_EQ(now->socket, dir.path() / "run" / second_launch_socket_name(data));
    }
  }
}

// A record cut short (a crash while it was written) or of another form names no holder.
TEST(LockHolderTest, OnlyAWholeRecordNamesAHolder) {
  LockHolder h = this_process_as_holder();
  h.socket = "/run/user/1000/com.quiremark.app/803-1a2b.sock";
  h.unreachable = "cannot listen\non it";
  const std::string record = encode_lock_holder(h);
  const auto back = decode_lock_holder(record);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->unreachable, "cannot listen?on it");
  h.unreachable = back->unreachable;
  EXPECT_EQ(back, h);
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, record.find("\npid") + 1, record.size() - 1}) {
    EXPECT_EQ(decode_lock_holder(record.substr(0, cut)), std::nullopt) << cut;
  }
  EXPECT_EQ(decode_lock_holder("cannot listen on /run/x.sock: Address already in use"), std::nullopt);
}

}  // namespace
}  // namespace qm::desktop
