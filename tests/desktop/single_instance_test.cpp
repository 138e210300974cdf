#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/unique_fd.h"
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

// An instance of a build before this one (it names no holder and listens in the data folder) still takes
// the launches of the build that replaced it while it ran.
TEST(SingleInstanceTest, ALaterLaunchReachesAnInstanceThatListensInTheDataFolderAsEarlierBuildsDid) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  UniqueFd lock(::open((data / "single-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (data / "single-instance.sock").string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  std::string heard;
  std::thread earlier([&] {
    UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    char buf[4096];
    for (ssize_t n; (n = ::read(conn.get(), buf, sizeof buf)) > 0;) heard.append(buf, static_cast<std::size_t>(n));
    [[maybe_unused]] auto k = ::send(conn.get(), "k", 1, MSG_NOSIGNAL);
  });
  const SecondLaunch launch{{"quiremark", "book.epub"}, dir.path()};
  auto later = SingleInstance::acquire(data, dir.path() / "run", launch, nullptr);
  earlier.join();
  EXPECT_EQ(later->role(), SingleInstance::Role::Secondary);
  EXPECT_EQ(decode_second_launch(heard), launch);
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
