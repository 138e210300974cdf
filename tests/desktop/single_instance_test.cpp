#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "desktop/external_open_queue.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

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
  auto first = SingleInstance::acquire(dir.path() / "data", {{"quiremark"}, dir.path()},
                                       [&](SecondLaunch l, std::shared_ptr<SecondLaunchReply> reply) {
                                         if (reply->take()) inbox.push(std::move(l));
                                       });
  ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "data" / "single-instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const SecondLaunch later{{"/usr/bin/quiremark", "book.epub", "--flag"}, std::filesystem::path("/srv/books")};
  auto second = SingleInstance::acquire(dir.path() / "data", later, [](SecondLaunch, auto) { FAIL(); });
  EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
  auto third = SingleInstance::acquire(dir.path() / "data", {{"q"}, std::nullopt}, nullptr);
  EXPECT_EQ(third->role(), SingleInstance::Role::Secondary);
  const auto got = inbox.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], later);
  EXPECT_EQ(got[1], (SecondLaunch{{"q"}, std::nullopt}));

  // When the first instance ends, the next launch becomes the running one, whatever was left behind.
  first.reset();
  auto next = SingleInstance::acquire(dir.path() / "data", {{"q"}, std::nullopt}, nullptr);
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
  auto first = SingleInstance::acquire(dir.path() / "data", {{"quiremark"}, std::nullopt},
                                       [&](SecondLaunch l, std::shared_ptr<SecondLaunchReply> reply) {
                                         if (reply->take()) on_second_instance(host, queue, l.arguments, l.working_dir);
                                       });
  auto second = SingleInstance::acquire(dir.path() / "data", {{"quiremark", "book.epub"}, dir.path()}, nullptr);
  ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
  {
    std::unique_lock lock(host.mu);
    ASSERT_TRUE(host.cv.wait_for(lock, std::chrono::seconds(30), [&] { return host.events == 1; }));
  }
  EXPECT_EQ(take_external_open_files(queue).paths, (std::vector<std::string>{(dir.path() / "book.epub").string()}));
}

}  // namespace
}  // namespace qm::desktop
