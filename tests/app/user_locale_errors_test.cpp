// The answers that carry a system error's text, under a user's locale as the window host runs once GTK has
// set it: a book file that cannot be opened, an export into a missing folder, the working folder that
// cannot be read, the loopback listener on a port in use, xdg-open that cannot be started, a transfer
// whose connection is reset and the single-instance folder in the way. Each text is the C locale's, as the
// headless host words it, and valid UTF-8 whatever the locale's charset; and the headless host's reply line
// is JSON.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <thread>

#include "app/dispatch_table.h"
#include "core/utf8.h"
#include "desktop/single_instance.h"
#include "local_api/local_api_server.h"
#include "shell/headless_host.h"
#include "shell/opener.h"
#include "shell/plugins/http_plugin.h"
#include "support/plugin_test_support.h"
#include "support/storage_test_app.h"
#include "support/test_support.h"
#include "support/trickle_source.h"
#include "support/user_locale.h"

namespace qm::app {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using shell::testing::invoke;
using shell::testing::ok_json;
using shell::testing::shown;
using testing_support::kUserLocales;
using testing_support::TempDir;
using testing_support::UserLocale;

// The stage request of a book at `path`.
Json stage_request(const fs::path& path) {
  return {{"request", {{"bookId", "b1"}, {"format", "epub"}, {"source", {{"kind", "path"}, {"path", path.string()}}}}}};
}

// A socket bound to a free port of 127.0.0.1 and listening, closed when it goes.
class ListeningSocket {
 public:
  ListeningSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ListeningSocket() { ::close(fd_); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Takes one connection, reads the request's head and resets the connection, so that the client's read
// fails with ECONNRESET. Gives up when no connection comes within a loose limit (a guard against a hang:
// the client's failure is then the test's).
void reset_one_connection(const ListeningSocket& listener) {
  pollfd waiting{listener.fd(), POLLIN, 0};
  if (::poll(&waiting, 1, 30'000) != 1) return;
  const int c = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const linger abort_on_close{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(c);
}

// PATH for a scope, given back when it goes.
class SearchPath {
 public:
  explicit SearchPath(const fs::path& only) : previous_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", only.c_str(), 1);
  }
  ~SearchPath() { ::setenv("PATH", previous_.c_str(), 1); }
  SearchPath(const SearchPath&) = delete;
  SearchPath& operator=(const SearchPath&) = delete;

 private:
  std::string previous_;
};

struct UserLocaleErrors : ::testing::Test {
  TempDir dir;
  std::unique_ptr<shell::testing::TestApp> t = [this] {
    shell::AppBuilder b;
    b.plugin(shell::FrameworkPlugin{"http", {}, shell::http_plugin_commands()});
    b.invoke_handler([](shell::App& app, shell::InvokeRequest& r) { return dispatch_ipc_command(app, r); });
    return shell::testing::make_authorised_app(std::move(b), dir.path());
  }();
  shell::App& app = *t->app;

  UserLocaleErrors() { shell::testing::manage_database(app, dir.path()); }
};

TEST_F(UserLocaleErrors, SystemErrorTextsAreTheCLocalesUnderEveryUserLocale) {
  const fs::path missing = dir.path() / "missing.epub";
  const fs::path plain = dir.path() / "plain.txt";
  { std::ofstream(plain) << "x"; }
  const fs::path gone = dir.path() / "gone";
  const fs::path empty_bin = dir.path() / "bin";
  fs::create_directories(empty_bin);
  const ListeningSocket taken;
  const ListeningSocket resetting;
  const std::string reset_url = "http://127.0.0.1:" + std::to_string(resetting.port()) + "/";

  const struct {
    const char* what;
    std::function<std::string()> text;
    std::string expected;
  } cases[] = {
      {"a book file that cannot be opened", [&] { return shown(invoke(app, "library_stage_import", stage_request(missing))); },
       "error fs/not-found Failed to open selected book: No such file or directory (os error 2)"},
      {"the size of a book file that cannot be opened",
       [&] { return shown(invoke(app, "book_file_size", {{"path", missing.string()}})); },
       "text Failed to open " + missing.string() + ": No such file or directory (os error 2)"},
      {"an export into a missing folder",
       [&] {
         return shown(invoke(app, "write_export_file", {{"path", (gone / "x.txt").string()}, {"content", "x"}}));
       },
       "text Failed to write exported file " + (gone / "x.txt").string() + ": No such file or directory (os error 2)"},
      {"the working folder that cannot be read",
       [&] {
         fs::create_directories(gone);
         const testing_support::ScopedWorkingFolder inside(gone);
         fs::remove(gone);
         return shown(invoke(app, "plugin:path|resolve", {{"paths", {"a.epub"}}}));
       },
       "text the working directory cannot be read: No such file or directory"},
      {"the loopback listener on a port in use",
       [&] {
         auto shared = std::make_shared<local_api::ServerShared>();
         shared->port = taken.port();
         try {
           local_api::spawn_local_api_server(shared);
         } catch (const CommandError& e) {
           return e.display();
         }
         return std::string("<bound>");
       },
       "[local-api/bind] Loopback listener: Address already in use"},
      {"xdg-open that cannot be started",
       [&] {
         const SearchPath path(empty_bin);
         return shell::xdg_opener()->open(plain.string()).value_or("<started>");
       },
       "xdg-open could not be started: No such file or directory"},
      {"a transfer whose connection is reset",
       [&] {
         const auto rid = ok_json(invoke(app, "plugin:http|fetch", shell::testing::fetch_args(reset_url)));
         std::thread server([&] { reset_one_connection(resetting); });
         const std::string text = shown(invoke(app, "plugin:http|fetch_send", {{"rid", rid}}));
         server.join();
         return text;
       },
       "text error sending request for url (" + reset_url + "): Recv failure: Connection reset by peer"},
      {"the single-instance folder in the way",
       [&] {
         try {
           desktop::SingleInstance::acquire(plain / "instance", {plain / "sockets", (plain / "spare-").string()}, {},
                                            {});
         } catch (const CommandError& e) {
           return e.display();
         }
         return std::string("<acquired>");
       },
       "[internal] Creating the data directory: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::expect_text_under_every_user_locale(c.text, c.expected);
  }
}

// An output stream that keeps what is written to it, for a reader on another thread that waits for a line.
class LineSink : public std::streambuf {
 public:
  // The next whole line written, or nothing once `limit` passed (a guard against a hang only).
  std::optional<std::string> next_line(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!written_.wait_for(lock, limit, [&] { return text_.find('\n') != std::string::npos; })) return std::nullopt;
    const std::size_t end = text_.find('\n');
    std::string line = text_.substr(0, end);
    text_.erase(0, end + 1);
    return line;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) append(std::string(1, traits_type::to_char_type(c)));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    append(std::string(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  void append(const std::string& bytes) {
    {
      const std::lock_guard lock(mu_);
      text_ += bytes;
    }
    written_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable written_;
  std::string text_;
};

TEST(UserLocaleHeadless, TheReplyLineOfAFileErrorIsJsonWithTheCLocalesText) {
  TempDir dir;
  testing_support::TrickleSource in;
  LineSink sink;
  std::ostream out(&sink);
  shell::HeadlessHost host(in, out);
  shell::AppBuilder b;
  b.env(shell::testing::xdg_env(dir.path())).threads(2, 1);
  b.invoke_handler([](shell::App& app, shell::InvokeRequest& r) { return dispatch_ipc_command(app, r); });
  shell::testing::AppEndWait end(b);
  std::shared_ptr<shell::App> app = b.build(shell::testing::authorised_shell_config(), host);
  shell::testing::manage_database(*app, dir.path());

  const fs::path missing = dir.path() / "missing.epub";
  const std::string line =
      Json{{"id", 1}, {"cmd", "library_stage_import"}, {"args", stage_request(missing)}}.dump();
  for (const char* name : kUserLocales) {
    SCOPED_TRACE(name);
    const UserLocale locale(name);
    ASSERT_TRUE(locale.active());
    host.handle_line(*app, line);
    const std::optional<std::string> reply = sink.next_line(std::chrono::seconds(60));
    ASSERT_TRUE(reply.has_value()) << "no reply line";
    ASSERT_TRUE(is_valid_utf8(*reply)) << *reply;
    EXPECT_EQ(Json::parse(*reply),
              (Json{{"id", 1},
                    {"error",
                     {{"code", "fs/not-found"},
                      {"message", "Failed to open selected book: No such file or directory (os error 2)"}}}}));
  }
  app.reset();
  end.wait(nullptr);
}

}  // namespace
}  // namespace qm::app
