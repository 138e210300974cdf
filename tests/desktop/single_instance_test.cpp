#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/unique_fd.h"
#include "desktop/external_open_queue.h"
#include "desktop/holder_claim.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qm::desktop {
namespace {

using shell::testing::named_holder;

// The socket folders of a test: below its own folder, the spare ones too.
SecondLaunchSocketFolder sockets_in(const std::filesystem::path& folder) {
  return {folder, folder.string() + "-spare-"};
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
  auto first = SingleInstance::acquire(data, sockets_in(sockets), {{"quiremark"}, dir.path()},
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
  EXPECT_EQ(named_holder(data).value_or(LockHolder{}).socket, socket);

  // The later launches find the socket through the record, wherever they would have put one themselves.
  const SecondLaunch later{{"/usr/bin/quiremark", "book.epub", "--flag"}, std::filesystem::path("/srv/books")};
  auto second =
      SingleInstance::acquire(data, sockets_in(dir.path() / "elsewhere"), later, [](SecondLaunch, auto) { FAIL(); });
  EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
  auto third = SingleInstance::acquire(data, sockets_in(sockets), {{"q"}, std::nullopt}, nullptr);
  EXPECT_EQ(third->role(), SingleInstance::Role::Secondary);
  const auto got = inbox.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], later);
  EXPECT_EQ(got[1], (SecondLaunch{{"q"}, std::nullopt}));

  // When the first instance ends, its claim and its socket go, and the next launch becomes the running
  // one.
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data / kHolderClaimName)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)));
  auto next = SingleInstance::acquire(data, sockets_in(sockets), {{"q"}, std::nullopt}, nullptr);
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
  auto first = SingleInstance::acquire(dir.path() / "data", sockets_in(dir.path() / "run"),
                                       {{"quiremark"}, std::nullopt},
                                       [&](SecondLaunch l, std::shared_ptr<SecondLaunchReply> reply) {
                                         if (reply->take()) on_second_instance(host, queue, l.arguments, l.working_dir);
                                       });
  auto second = SingleInstance::acquire(dir.path() / "data", sockets_in(dir.path() / "run"),
                                        {{"quiremark", "book.epub"}, dir.path()}, nullptr);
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
  auto later = SingleInstance::acquire(data, sockets_in(dir.path() / "run"), launch, nullptr);
  earlier.join();
  EXPECT_EQ(later->role(), SingleInstance::Role::Secondary);
  EXPECT_EQ(decode_second_launch(heard), launch);
}

// A record cut short (a crash while it was written), of another form, or with a value its writer could
// not have written (one that does not fit on its line, a token that is no token) names no holder. The
// writer makes every value fit, by the same rule.
TEST(LockHolderTest, OnlyAWholeRecordNamesAHolder) {
  LockHolder h = this_process_as_holder();
  h.socket = "/run/user/1000/com.quiremark.app/803-1a2b.sock";
  h.unreachable = "cannot listen\non it\x7f\x1b[2J";
  const std::string record = encode_lock_holder(h);
  const auto back = decode_lock_holder(record);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->unreachable, "cannot listen?on it??[2J");
  h.unreachable = back->unreachable;
  EXPECT_EQ(back, h);
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, record.find("\npid") + 1, record.size() - 1}) {
    EXPECT_EQ(decode_lock_holder(record.substr(0, cut)), std::nullopt) << cut;
  }
  EXPECT_EQ(decode_lock_holder("cannot listen on /run/x.sock: Address already in use"), std::nullopt);
  const auto with = [&](std::string_view key, std::string_view value) {
    std::string text = record;
    const auto at = text.find(fmt::format("\n{} ", key)) + key.size() + 2;
    return text.replace(at, text.find('\n', at) - at, value);
  };
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"host", "reader\x1b]0;pwned\x07"}, {"unreachable", "cannot\rlisten"}, {"boot", "b\x7f"},
           {"token", "../../etc/passwd"}, {"token", "ABCDEF"}}) {
    EXPECT_EQ(decode_lock_holder(with(key, value)), std::nullopt) << key << " " << value;
  }
  EXPECT_TRUE(decode_lock_holder(with("host", "lecteur-\xc3\xa9t\xc3\xa9")).has_value());
}

// Whether a holder may still run, as this process judges it: by its boot (and machine id) and process
// alone, whatever host name it had; of this machine at an earlier boot only with its machine id and host
// name both this machine's.
TEST(LockHolderTest, WhoMayStillRunIsToldByTheBootAndTheProcessNotTheHostName) {
  const LockHolder me = this_process_as_holder();
  const std::string kOtherBoot = "00000000-0000-0000-0000-000000000000";
  const std::string kOtherMachine = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* what;
    std::function<void(LockHolder&)> make;
    bool may_still_run;
    bool of_this_boot;
  };
  const pid_t parent = ::getppid();
  int error = 0;
  const std::uint64_t parent_start = process_start(parent, error).value_or(0);
  const auto live = [&](LockHolder& h) {
    h.pid = parent;
    h.start = parent_start;
  };
  const Case cases[] = {
      {"this process", [](LockHolder&) {}, false, true},
      {"this process under another host name", [](LockHolder& h) { h.host = "old-name"; }, false, true},
      {"a live process of this boot", live, true, true},
      {"a live process of this boot under another host name",
       [&](LockHolder& h) {
         live(h);
         h.host = "old-name";
       },
       true, true},
      {"a process of this boot that ended", [](LockHolder& h) { h.start += 1; }, false, true},
      {"a process of this boot that ended, another host name",
       [](LockHolder& h) {
         h.start += 1;
         h.host = "old-name";
       },
       false, true},
      {"this machine at an earlier boot", [&](LockHolder& h) { h.boot = kOtherBoot; }, false, false},
      {"this machine id at another boot under another host name",
       [&](LockHolder& h) {
         h.boot = kOtherBoot;
         h.host = "old-name";
       },
       true, false},
      {"another boot without a machine id",
       [&](LockHolder& h) {
         h.boot = kOtherBoot;
         h.machine.clear();
       },
       true, false},
      {"another machine (id) of this boot id, as a container of this machine",
       [&](LockHolder& h) {
         live(h);
         h.machine = kOtherMachine;
       },
       true, false},
      {"another machine", [&](LockHolder& h) { h.machine = kOtherMachine, h.boot = kOtherBoot; }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LockHolder h = me;
    c.make(h);
    EXPECT_EQ(holder_may_still_run(h, me), c.may_still_run);
    EXPECT_EQ(of_this_boot(h, me), c.of_this_boot);
  }
}

// A host name changed while the program runs (hostnamectl, a new DHCP lease), or a running instance whose
// process this launch cannot see (another process namespace, where its number names nobody): a later
// launch still hands its launch to it through the socket its claim names. The run a restart starts in
// this process takes over the claim of the run before it under the old host name.
TEST(SingleInstanceTest, AHostNameChangedWhileItRunsNeitherBreaksTheHandOverNorLocksTheUserOut) {
  struct Case {
    const char* what;
    std::function<void(LockHolder&)> change;
  };
  const Case cases[] = {
      {"the host name changed", [](LockHolder& h) { h.host = "old-name"; }},
      {"its process unseen", [](LockHolder& h) { h.start += 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto data = dir.path() / "data";
    Inbox inbox;
    auto first = SingleInstance::acquire(data, sockets_in(dir.path() / "run"), {{"quiremark"}, std::nullopt},
                                         [&](SecondLaunch l, std::shared_ptr<SecondLaunchReply> reply) {
                                           if (reply->take()) inbox.push(std::move(l));
                                         });
    ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
    LockHolder seen = named_holder(data).value_or(LockHolder{});
    c.change(seen);
    std::ofstream(data / kHolderClaimName) << encode_lock_holder(seen);
    const SecondLaunch later{{"quiremark", "book.epub"}, std::nullopt};
    auto second = SingleInstance::acquire(data, sockets_in(dir.path() / "run"), later, nullptr);
    EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
    EXPECT_EQ(inbox.wait_for(1), std::vector<SecondLaunch>{later});
  }
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  LockHolder before = this_process_as_holder();
  before.host = "old-name";
  std::ofstream(data / kHolderClaimName) << encode_lock_holder(before);
  auto restarted =
      SingleInstance::acquire(data, sockets_in(dir.path() / "run"), {{"quiremark"}, std::nullopt}, nullptr);
  EXPECT_EQ(restarted->role(), SingleInstance::Role::Primary);
  EXPECT_EQ(named_holder(data).value_or(LockHolder{}).host, this_process_as_holder().host);
}

// A running instance whose claim this build cannot read (a later build's record): a later launch ends at
// once saying so, not after the whole wait with "no running instance took the launch".
TEST(SingleInstanceTest, ALaterLaunchEndsAtOnceOnAClaimItCannotRead) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  auto first = SingleInstance::acquire(data, sockets_in(dir.path() / "run"), {{"quiremark"}, std::nullopt}, nullptr);
  ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
  std::ofstream(data / kHolderClaimName) << "quiremark-lock-holder 2\nhost h\n";
  try {
    SingleInstance::acquire(data, sockets_in(dir.path() / "run"), {{"quiremark", "book.epub"}, std::nullopt}, nullptr);
    ADD_FAILURE() << "the launch was handed over";
  } catch (const SecondLaunchNotTaken& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("the claim {} of the running instance cannot be read (it is of a "
                                                 "form this build does not know (\"quiremark-lock-holder 2\"))",
                                                 (data / kHolderClaimName).string()));
  }
}

// The runtime folder holds the sockets' folder only while it is the user's own and closed to others, as a
// login makes it; it is never made here. Otherwise the sockets go to the user's folder in /tmp.
TEST(SecondLaunchSocketFolderTest, TheRuntimeFolderIsUsedOnlyWhileItIsTheUsersOwnAndClosed) {
  testing::TempDir dir;
  const std::string tmp = fmt::format("/tmp/com.quiremark.app-{}", ::geteuid());
  struct Case {
    const char* what;
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> make;
    bool used;
  };
  namespace fs = std::filesystem;
  const auto folder = [](const fs::path& p, fs::perms perms) {
    fs::create_directories(p);
    fs::permissions(p, perms);
    return p;
  };
  const Case cases[] = {
      {"the user's own, 0700", [&](const fs::path& p) { return folder(p, fs::perms::owner_all); }, true},
      {"the user's own, open to others (0755)",
       [&](const fs::path& p) {
         return folder(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
       },
       false},
      {"another user's",
       [&](const fs::path& p) {
         folder(p, fs::perms::owner_all);
         EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         return p;
       },
       false},
      {"a link to the user's own",
       [&](const fs::path& p) {
         fs::create_directory_symlink(folder(p.string() + "-target", fs::perms::owner_all), p);
         return p;
       },
       false},
      {"missing", [](const fs::path& p) { return p; }, false},
      {"relative", [](const fs::path&) { return fs::path("run"); }, false},
      {"a name that does not fit on a line",
       [&](const fs::path& p) { return folder(p.string() + "\nx", fs::perms::owner_all); }, false},
      {"unknown", [](const fs::path&) { return std::optional<fs::path>(); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto runtime = c.make(dir.path() / fmt::format("run{}", n++));
    const auto chosen = second_launch_socket_folder(runtime, "com.quiremark.app");
    EXPECT_EQ(chosen.folder, c.used ? *runtime / "com.quiremark.app" : fs::path(tmp));
    EXPECT_EQ(chosen.spare, tmp + "-");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "run4"));
}

// A sockets' folder that is not the user's own (another user's, a link, a file in its place) is neither
// used nor touched: the running instance listens in a spare folder of its own, which its claim names and
// later launches find, and which goes at its end. A folder of the user's that others may enter is closed
// to them and used.
TEST(SingleInstanceTest, TheSocketsFolderIsUsedOnlyWhileItIsTheUsersOwn) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool used;
  };
  const Case cases[] = {
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directories(p);
         fs::permissions(p, fs::perms::owner_all);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       false},
      {"a link to a folder of the user's",
       [](const fs::path& p) {
         fs::create_directories(p.string() + "-target");
         fs::create_directory_symlink(p.string() + "-target", p);
       },
       false},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "kept"; }, false},
      {"a folder of the user's open to all (0777)",
       [](const fs::path& p) {
         fs::create_directories(p);
         fs::permissions(p, fs::perms::all);
       },
       true},
      {"missing", [](const fs::path&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto data = dir.path() / "data", folder = dir.path() / "run" / "com.quiremark.app";
    fs::create_directories(folder.parent_path());
    c.make(folder);
    const auto before = fs::symlink_status(folder).type();
    Inbox inbox;
    fs::path socket;
    {
      auto first = SingleInstance::acquire(data, sockets_in(folder), {{"quiremark"}, std::nullopt},
                                           [&](SecondLaunch l, std::shared_ptr<SecondLaunchReply> reply) {
                                             if (reply->take()) inbox.push(std::move(l));
                                           });
      ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
      socket = named_holder(data).value_or(LockHolder{}).socket;
      ASSERT_FALSE(socket.empty()) << read_file(data / kHolderClaimName);
      struct stat st {};
      ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      if (c.used) {
        EXPECT_EQ(socket.parent_path(), folder);
      } else {
        EXPECT_TRUE(socket.parent_path().string().starts_with(folder.string() + "-spare-")) << socket;
      }
      const SecondLaunch later{{"quiremark", "book.epub"}, std::nullopt};
      auto second = SingleInstance::acquire(data, sockets_in(folder), later, nullptr);
      EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
      EXPECT_EQ(inbox.wait_for(1), std::vector<SecondLaunch>{later});
    }
    EXPECT_EQ(fs::symlink_status(folder).type(), c.used ? fs::file_type::directory : before);
    if (!c.used) {
      EXPECT_FALSE(fs::exists(socket.parent_path()));
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(st.st_uid, 65534u);
      }
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(read_file(folder), "kept");
      }
      if (fs::exists(folder.string() + "-target")) {
        EXPECT_TRUE(fs::is_empty(folder.string() + "-target"));
      }
    }
  }
}

}  // namespace
}  // namespace qm::desktop
