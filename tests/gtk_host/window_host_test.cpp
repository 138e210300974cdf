// The window host end to end: the real program under xvfb-run with a temporary XDG environment opens its
// window, the stand-in page asks for "local_device_get" over IPC and shows the device id, and the page
// probe (QM_GTK_PAGE_PROBE) writes the page's text and a snapshot. The shown id must be the database's.
// The screenshot stays in the build directory as window_host_page.png.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/sqlite.h"
#include "core/utf8.h"
#ifdef QM_HAVE_GTK_HOST
#include "gtk_host/webview_folders.h"
#endif
#include "shell/process_signals.h"
#include "support/child_process.h"
#include "support/folder_modes.h"
#include "support/shell_test_support.h"

namespace qm::gtk_host {
namespace {

#ifndef QM_HAVE_GTK_HOST
// Why every test here skips in a build without the window host.
constexpr const char* kNotInThisBuild =
    "the window host is not part of this build (gtk+-3.0, webkit2gtk-4.1 or x11 was not found)";
#endif

#ifdef QM_HAVE_GTK_HOST
using shell::testing::TempDir;

// A limit for a broken run, so that the test fails instead of hanging; not a speed goal.
constexpr auto kWindowHostSafetyLimit = std::chrono::seconds(120);

std::optional<std::filesystem::path> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// xvfb-run, or why the display server of these tests cannot be started.
std::expected<std::filesystem::path, std::string> xvfb_run_program() {
  const auto xvfb_run = find_program("xvfb-run");
  if (!xvfb_run) return std::unexpected("xvfb-run is not installed (Debian package xvfb): no display server to start");
  if (!find_program("xauth")) return std::unexpected("xauth is not installed: xvfb-run cannot start a display server");
  return *xvfb_run;
}

// Runs `argv` in a process group of its own with exactly `env`, its output into `log`, in the working folder
// `cwd` (the test's own when empty); waits for the end (killing the whole group at the safety limit).
// Returns the exit code, or 128 + the signal number.
int run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& log, const std::filesystem::path& cwd = {}) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  ::setpgid(pid, pid);
  const auto deadline = std::chrono::steady_clock::now() + kWindowHostSafetyLimit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end within the safety limit";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Xvfb or a web process left behind by a broken run goes with the group.
  ::kill(-pid, SIGKILL);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string read_or_empty(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
#endif  // QM_HAVE_GTK_HOST

#ifdef QM_HAVE_GTK_HOST
// The page's text once its device id field shows something other than its placeholder.
constexpr const char* kDeviceIdShown = "Device id\\s+[^\\s\u2014]";

// Runs the program under xvfb-run on a fresh data folder below `dir` until the page's visible text matches
// `until` (the probe's own exit); the exit code, with the page's text and snapshot in `probe` and its
// output in output.log. The data, log and cache folders go below `folders` when it is given, the program
// runs in the working folder `cwd` when that is given, and `env_changes` change its environment: each
// "NAME=value" in place of that variable, each "NAME" without a value leaves it out.
int run_page_until(const std::filesystem::path& dir, const std::filesystem::path& xvfb_run, const std::string& until,
                   std::filesystem::path folders = {}, const std::filesystem::path& cwd = {},
                   const std::vector<std::string>& env_changes = {}) {
  if (folders.empty()) folders = dir;
  const auto probe = dir / "probe";
  const auto runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::vector<std::string> env = {
      "XDG_DATA_HOME=" + (folders / "data").string(),
      "XDG_STATE_HOME=" + (folders / "state").string(),
      "XDG_CACHE_HOME=" + (folders / "cache").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "HOME=" + dir.string(),
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
      std::string("QM_GTK_PAGE_PROBE=") + probe.string(),
      "QM_GTK_PAGE_PROBE_UNTIL=" + until,
  };
  for (const std::string& change : env_changes) {
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    if (change.size() > name.size()) env.push_back(change);
  }
  const auto log = dir / "output.log";
  const int code =
      run_to_end({xvfb_run.string(), "-a", "-s", "-screen 0 1280x900x24", QM_EXECUTABLE_PATH}, env, log, cwd);
  if (code != 0) ADD_FAILURE() << utf8_lossy(read_or_empty(log));
  return code;
}
#endif

TEST(WindowHost, ThePageShowsTheDeviceIdOverIpc) {
#ifndef QM_HAVE_GTK_HOST
  GTEST_SKIP() << kNotInThisBuild;
#else
  const auto xvfb_run = xvfb_run_program();
  if (!xvfb_run) GTEST_SKIP() << xvfb_run.error();

  TempDir dir;
  const auto probe = dir.path() / "probe";
  ASSERT_EQ(run_page_until(dir.path(), *xvfb_run, kDeviceIdShown), 0);

  const std::string text = read_or_empty(probe / "page.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Device id\s+(\S+))"))) << text;
  const std::string shown = m[1];
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Native side\s+running)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Schema version\s+53)"))) << text;

  auto conn = sql::Connection::open((dir.path() / "data" / "com.quiremark.app" / "quire-mark.db").string(),
                                    SQLITE_OPEN_READONLY);
  auto st = conn.prepare("SELECT device_id FROM local_device WHERE id = 1");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(shown, std::string(st.column_text(0))) << text;

  const std::string png = read_or_empty(probe / "page.png");
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto kept = std::filesystem::path(QM_EXECUTABLE_PATH).parent_path() / "window_host_page.png";
  std::filesystem::copy_file(probe / "page.png", kept, std::filesystem::copy_options::overwrite_existing);
#endif
}

// The window under umask 000: the folders it makes (its data, log and cache roots, the page probe's folder,
// the webview's data and cache folders) are its owner's alone. WebKit makes what it keeps inside the
// webview's folders with the system's default mode, out of reach behind them; the GL library's shader cache
// ($XDG_CACHE_HOME/mesa_shader_cache) is its own.
TEST(WindowHost, TheFoldersTheWindowMakesAreItsOwnersAloneUnderUmaskZero) {
#ifndef QM_HAVE_GTK_HOST
  GTEST_SKIP() << kNotInThisBuild;
#else
  const auto xvfb_run = xvfb_run_program();
  if (!xvfb_run) GTEST_SKIP() << xvfb_run.error();

  TempDir dir;
  {
    const testing_support::ScopedUmask open_umask(0);
    ASSERT_EQ(run_page_until(dir.path(), *xvfb_run, kDeviceIdShown), 0);
  }
  const std::filesystem::path webview_data = "data/com.quiremark.app/webview";
  const std::filesystem::path webview_cache = "cache/com.quiremark.app/webview";
  for (const auto& webview : {webview_data, webview_cache}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir.path() / webview).c_str(), &st), 0) << webview;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << webview;
  }
  EXPECT_EQ(testing_support::folders_open_to_others(dir.path(),
                                                    [&](const std::filesystem::path& folder) {
                                                      return folder.parent_path() == webview_data ||
                                                             folder.parent_path() == webview_cache ||
                                                             folder == "cache/mesa_shader_cache";
                                                    }),
            std::vector<std::string>{});
#endif
}

// The sandbox worker in the real webview: its script comes with the policy header the main window's rule
// sets, so a shipped plugin's module loads from the qmplugin scheme (written out at that first request)
// while the worker's own network read is refused.
TEST(WindowHost, TheSandboxWorkerLoadsPluginsButHasNoNetwork) {
#ifndef QM_HAVE_GTK_HOST
  GTEST_SKIP() << kNotInThisBuild;
#else
  const auto xvfb_run = xvfb_run_program();
  if (!xvfb_run) GTEST_SKIP() << xvfb_run.error();

  TempDir dir;
  ASSERT_EQ(run_page_until(dir.path(), *xvfb_run, "Plugin sandbox\\s+(plugin|failed)"), 0);
  const std::string text = read_or_empty(dir.path() / "probe" / "page.txt");
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Plugin sandbox\s+plugin loaded, network refused)"))) << text;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/com.quiremark.app/bundled-plugins/editorial-themes/main.js"));
#endif
}

#ifdef QM_HAVE_GTK_HOST
// A folder of the test's below /tmp, removed whatever the test's end.
struct RemovedAtEnd {
  std::filesystem::path path;
  ~RemovedAtEnd() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
#endif

// Over data, log and cache folders whose paths hold bytes that are not UTF-8 (a home named in ISO-8859-1),
// launched from an empty folder: the page's calls settle (the data folder's path is refused by name, the
// device id comes) and the launch folder stays empty. WebKit keeps the page's storage and its cache in the
// program's own folders, through links below the runtime folder, or below /tmp when there is no runtime
// folder and the temporary folder's path is not UTF-8 either; where no link can be made at all (/tmp's
// private folder is someone else's), the storage is kept in memory and the program says so.
TEST(WindowHost, OverFoldersWhosePathsAreNotUtf8TheCallsSettleAndTheLaunchFolderStaysEmpty) {
#ifndef QM_HAVE_GTK_HOST
  GTEST_SKIP() << kNotInThisBuild;
#else
  const auto xvfb_run = xvfb_run_program();
  if (!xvfb_run) GTEST_SKIP() << xvfb_run.error();

  enum class Links { InRuntime, InTmp, None };
  struct Case {
    const char* rule;
    bool runtime_folder;  // false: no XDG_RUNTIME_DIR, and TMPDIR not UTF-8
    bool tmp_taken;       // /tmp's private folder made beforehand, open to others
    Links links;
  };
  const Case cases[] = {
      {"a runtime folder: the links go there", true, false, Links::InRuntime},
      {"no runtime folder, a temporary folder that is not UTF-8: the links go below /tmp", false, false, Links::InTmp},
      {"and /tmp's private folder someone else's: in memory only", false, true, Links::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    const auto folders = dir.path() / "bad\xff\xfe-dir";
    const auto launch = dir.path() / "launch";
    std::filesystem::create_directories(folders / "tmp");
    std::filesystem::create_directories(launch);
    const auto data = folders / "data" / "com.quiremark.app" / "webview";
    const auto cache = folders / "cache" / "com.quiremark.app" / "webview";
    const RemovedAtEnd in_tmp{std::filesystem::path("/tmp") / webview_link_folder_name(data, cache)};
    if (c.tmp_taken) {
      std::filesystem::create_directory(in_tmp.path);
      std::filesystem::permissions(in_tmp.path, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
    }
    std::vector<std::string> env_changes;
    if (!c.runtime_folder) env_changes = {"XDG_RUNTIME_DIR", "TMPDIR=" + (folders / "tmp").string()};
    ASSERT_EQ(run_page_until(dir.path(), *xvfb_run, "Device id\\s+[0-9a-f-]{36}[\\s\\S]*Data folder\\s+[^\\s\u2014]",
                             folders, launch, env_changes),
              0);
    const std::string text = read_or_empty(dir.path() / "probe" / "page.txt");
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(Data folder\s+Base directory path is not valid Unicode)")))
        << text;

    std::vector<std::string> littered;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(launch)) {
      littered.push_back(utf8_lossy(entry.path().native()));
    }
    EXPECT_TRUE(littered.empty()) << littered.front();

    const std::filesystem::path link_root = c.links == Links::InRuntime ? dir.path() / "runtime" : "/tmp";
    for (const auto& [real, link] : {std::pair{data, "data"}, std::pair{cache, "cache"}}) {
      const bool kept = std::filesystem::is_directory(real) && !std::filesystem::is_empty(real);
      EXPECT_EQ(kept, c.links != Links::None) << link;
      if (c.links == Links::None) continue;
      std::error_code ec;
      EXPECT_EQ(std::filesystem::read_symlink(link_root / webview_link_folder_name(data, cache) / link, ec), real)
          << link;
    }
    const std::string output = read_or_empty(dir.path() / "output.log");
    EXPECT_EQ(output.find("it is kept in memory for this run only") != std::string::npos, c.links == Links::None)
        << utf8_lossy(output);
  }
#endif
}

#ifdef QM_HAVE_GTK_HOST
// A process of the window-host test: started in a process group of its own with exactly `env`, its output
// into `log`; killed with its group when the object goes.
class Started {
 public:
  // `standard_output`: what the process's descriptor 1 is (Output::Log, closed, or a pipe that this
  // object holds open and never reads, full from the start).
  enum class Output { Log, Closed, UnreadPipe };
  Started(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& log,
          int keep_fd = -1, Output standard_output = Output::Log) {
    int unread[2] = {-1, -1};
    if (standard_output == Output::UnreadPipe) {
      if (::pipe(unread) != 0) return;
      // Filled without blocking here, and blocking again before the process gets it: the flag belongs to
      // the pipe's end, which the process shares.
      const int flags = ::fcntl(unread[1], F_GETFL);
      ::fcntl(unread[1], F_SETFL, flags | O_NONBLOCK);
      const std::string filler(4096, '.');
      while (::write(unread[1], filler.data(), filler.size()) > 0) {
      }
      while (::write(unread[1], filler.data(), 1) > 0) {
      }
      ::fcntl(unread[1], F_SETFL, flags);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(standard_output == Output::UnreadPipe ? unread[1] : fd, 1);
      ::dup2(fd, 2);
      if (standard_output == Output::Closed) ::close(1);
      for (int i = 3; i < 256; ++i) {
        if (i != keep_fd) ::close(i);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
    if (unread[1] >= 0) ::close(unread[1]);
    unread_ = unread[0];
  }
  ~Started() {
    if (unread_ >= 0) ::close(unread_);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
  }
  void send_signal(int signal_number) { ::kill(pid_, signal_number); }
  pid_t pid() const { return pid_; }
  // To its whole process group, as a terminal's Ctrl+C or a logout signals every process of the session
  // (the program's and those it started, WebKit's among them).
  void send_group_signal(int signal_number) { ::kill(-pid_, signal_number); }
  // The exit code once the process ended within the safety limit (128 + signal); nothing otherwise.
  std::optional<int> wait() {
    const auto deadline = std::chrono::steady_clock::now() + kWindowHostSafetyLimit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      // Often, so that what follows a helper's end (a signal right after a move) comes at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int unread_ = -1;
  std::optional<int> status_;
};

// Polls `read` until `pattern` matches what it gives; the last text read when the limit passed.
std::string wait_for(const std::function<std::string()>& read, const std::regex& pattern, bool& matched) {
  const auto deadline = std::chrono::steady_clock::now() + kWindowHostSafetyLimit;
  std::string text;
  matched = false;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read();
    if (std::regex_search(text, pattern)) {
      matched = true;
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return text;
}

// Runs a short helper program to its end with `env`; its standard output.
std::string run_output(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::filesystem::path& scratch) {
  const auto out = scratch / "helper.out";
  std::filesystem::remove(out);
  Started helper(argv, env, out);
  helper.wait();
  return read_or_empty(out);
}
#endif  // QM_HAVE_GTK_HOST

#ifdef QM_HAVE_GTK_HOST
// A desktop of the test's own: Xvfb on a free display (it tells its number through a pipe once it is
// ready), with the openbox window manager when asked, a fresh data folder, and the program's environment
// on that display (a scripted xdg-open first on PATH, which notes what it was asked to open), with
// `more_env` added to it (such as a display scale). The screen is `screen` ("WIDTHxHEIGHTxDEPTH").
// Everything it started goes with it.
class VirtualDesktop {
 public:
  explicit VirtualDesktop(bool window_manager, const std::string& screen = "1280x900x24",
                          const std::vector<std::string>& more_env = {}) {
    const auto xvfb = find_program("Xvfb");
    const auto openbox = find_program("openbox");
    if (!xvfb || (window_manager && !openbox)) return;
    const auto runtime = dir_.path() / "runtime";
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(bin);
    shell::testing::write_program(bin / "xdg-open",
                                  shell::testing::signal_state_recorder(opener_signals(), dir_.path() / "opened"));

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    server_.emplace(std::vector<std::string>{xvfb->string(), "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                                             screen, "-nolisten", "tcp"},
                    std::vector<std::string>{"PATH=/usr/bin:/bin"}, log(), pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string number;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe_fds[0]);
    if (number.empty()) {
      ADD_FAILURE() << "the display server did not start: " << read_or_empty(log());
      return;
    }
    display_ = ":" + number;
    env_ = {
        "DISPLAY=" + display_,
        "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
        "XDG_STATE_HOME=" + (dir_.path() / "state").string(),
        "XDG_CACHE_HOME=" + (dir_.path() / "cache").string(),
        "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "HOME=" + dir_.path().string(),
        "PATH=" + bin.string() + ":/usr/bin:/bin",
        "LANG=C.UTF-8",
        std::string("QM_GTK_PAGE_PROBE=") + probe().string(),
    };
    env_.insert(env_.end(), more_env.begin(), more_env.end());
    if (window_manager) {
      wm_.emplace(std::vector<std::string>{openbox->string()}, env_, log());
      bool ok = false;
      wait_for([&] { return run_output({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}); },
               std::regex("window id"), ok);
      if (!ok) {
        ADD_FAILURE() << "the window manager did not start: " << read_or_empty(log());
        return;
      }
    }
    started_ = true;
  }

  // Whether the display (and the window manager) runs; a failure was reported when they could not start.
  bool started() const { return started_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  const std::vector<std::string>& env() const { return env_; }
  const std::string& display() const { return display_; }
  // What the display server, the window manager and the program write.
  std::filesystem::path log() const { return dir_.path() / "output.log"; }
  std::filesystem::path probe() const { return dir_.path() / "probe"; }
  // The signal state the scripted xdg-open last began with (signal_state_faults).
  std::filesystem::path opener_signals() const { return dir_.path() / "opener-signals"; }
  // The page's visible text as the probe last wrote it.
  std::string page() const { return read_or_empty(probe() / "page.txt"); }
  // The program's own log file.
  std::string program_log() const { return read_or_empty(shell::testing::program_log_file(dir_.path())); }
  // Runs a short helper program on the display to its end; its standard output.
  std::string run_output(const std::vector<std::string>& argv) const {
    return gtk_host::run_output(argv, env_, dir_.path());
  }
  // The display server ends as a crash would.
  void end_display() { server_->send_signal(SIGKILL); }

 private:
  TempDir dir_;
  std::optional<Started> server_;
  std::optional<Started> wm_;
  std::string display_;
  std::vector<std::string> env_;
  bool started_ = false;
};

std::string xdotool() { return find_program("xdotool").value_or("xdotool").string(); }

// The program on the desktop, until its page shows the device id and the window's state; the window's X id.
std::string open_program_window(const VirtualDesktop& desktop, std::optional<Started>& program) {
  program.emplace(std::vector<std::string>{QM_EXECUTABLE_PATH}, desktop.env(), desktop.log());
  bool ok = false;
  const std::string text =
      wait_for([&] { return desktop.page(); }, std::regex(R"(Device id\s+[0-9a-f-]{36}[\s\S]*Window\s+normal)"), ok);
  EXPECT_TRUE(ok) << text << read_or_empty(desktop.log());
  if (!ok) return {};
  const std::string wid = desktop.run_output({xdotool(), "search", "--sync", "--onlyvisible", "--name", "Quiremark"});
  EXPECT_FALSE(wid.empty()) << read_or_empty(desktop.log());
  return wid.substr(0, wid.find('\n'));
}

// The program's window on a desktop with the window manager, for the tests that drive it with xdotool.
struct WindowHostDesktop : ::testing::Test {
  std::optional<VirtualDesktop> desktop;
  std::optional<Started> program;  // goes before its desktop
  std::string window;              // its X id

  void SetUp() override {
    if (!find_program("Xvfb") || !find_program("openbox") || !find_program("xdotool")) {
      GTEST_SKIP() << "Xvfb, openbox and xdotool are needed (Debian packages xvfb, openbox, xdotool)";
    }
    start_desktop();
    ASSERT_TRUE(desktop->started());
    window = open_program_window(*desktop, program);
    ASSERT_FALSE(window.empty());
  }
  virtual void start_desktop() { desktop.emplace(true); }
};

// The same on a HiDPI screen as GNOME sets one up for a 4K laptop: 3840x2160 pixels at GTK's scale 2.
struct WindowHostScaledDesktop : WindowHostDesktop {
  void start_desktop() override { desktop.emplace(true, "3840x2160x24", std::vector<std::string>{"GDK_SCALE=2"}); }
};

// The window's inner size in pixels of the screen, as "WIDTHxHEIGHT".
std::string window_size(const VirtualDesktop& desktop, const std::string& window) {
  const std::string geometry = desktop.run_output({xdotool(), "getwindowgeometry", window});
  std::smatch m;
  return std::regex_search(geometry, m, std::regex(R"(Geometry:\s*(\d+x\d+))")) ? m[1].str() : geometry;
}
#else
struct WindowHostDesktop : ::testing::Test {
  void SetUp() override {
    GTEST_SKIP() << kNotInThisBuild;
  }
};
using WindowHostScaledDesktop = WindowHostDesktop;
#endif  // QM_HAVE_GTK_HOST

// The page's own title bar in the real window under a window manager: its maximise button maximises the
// window (the GDK state says so) and restores it, a drag from the bar moves the window, a click on a
// "_blank" link goes to the desktop's handler (a scripted xdg-open) and not to the webview, and the close
// button closes the program through the coordinated exit. Input comes from xdotool, as a person's would.
TEST_F(WindowHostDesktop, TheTitleBarMovesMaximisesAndClosesAndLinksLeaveTheWebview) {
#ifdef QM_HAVE_GTK_HOST
  VirtualDesktop& desktop = *this->desktop;
  auto page = [&] { return desktop.page(); };
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), xdotool());
    desktop.run_output(args);
  };
  bool ok = false;

  // Maximise and restore with the page's button: the window's GDK state follows.
  xdo({"mousemove", "--window", window, "40", "16", "click", "1"});
  std::string text = wait_for(page, std::regex(R"(Window\s+maximized)"), ok);
  EXPECT_TRUE(ok) << text;
  xdo({"mousemove", "--window", window, "40", "16", "click", "1"});
  text = wait_for(page, std::regex(R"(Window\s+normal)"), ok);
  EXPECT_TRUE(ok) << text;

  // A drag from the bar moves the window.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Window position\s+(-?\d+),(-?\d+))"))) << text;
  const std::string before = m[1].str() + "," + m[2].str();
  xdo({"mousemove", "--window", window, "400", "16", "mousedown", "1"});
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    xdo({"mousemove_relative", "--", "15", "10"});
  }
  xdo({"mouseup", "1"});
  text = wait_for(
      [&] {
        const std::string t = page();
        std::smatch now;
        return std::regex_search(t, now, std::regex(R"(Window position\s+(-?\d+,-?\d+))")) && now[1].str() != before
                   ? std::string("moved")
                   : std::string();
      },
      std::regex("moved"), ok);
  EXPECT_TRUE(ok) << "the window stayed at " << before << "\n" << page();

  // A "_blank" link goes to the desktop's handler; the page stays.
  xdo({"mousemove", "--window", window, "60", "52", "click", "1"});
  text = wait_for([&] { return read_or_empty(desktop.root() / "opened"); }, std::regex("https://quiremark.invalid/about"),
                  ok);
  EXPECT_TRUE(ok) << text;
  EXPECT_TRUE(std::regex_search(page(), std::regex(R"(Device id\s+[0-9a-f-]{36})"))) << page();
  // The handler began with nothing blocked and SIGPIPE at its default action (GLib ignores it in the
  // window's process).
  EXPECT_EQ(shell::testing::signal_state_faults(read_or_empty(desktop.opener_signals())), "");

  // The close button: the page confirms the coordinated exit and the program ends with 0.
  xdo({"mousemove", "--window", window, "120", "16", "click", "1"});
  EXPECT_EQ(program->wait(), std::optional<int>(0)) << read_or_empty(desktop.log());
#endif
}

// A logout's SIGTERM right after the window was moved: the placement is saved at once (the save that
// waits for the window to stay put has not come yet), the page confirms the exit and the program ends
// with 0, and the next start opens the window where it was moved to.
TEST_F(WindowHostDesktop, AWindowMovedAndThenSentSigtermReopensWhereItWasMoved) {
#ifdef QM_HAVE_GTK_HOST
  VirtualDesktop& desktop = *this->desktop;
  std::smatch m;
  const std::string first = desktop.page();
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(Window position\s+(-?\d+),(-?\d+))"))) << first;
  // Somewhere else on the screen, where the whole window still fits.
  const std::string target = m[1].str() == "40" && m[2].str() == "30" ? "50,40" : "40,30";
  const std::string x = target.substr(0, target.find(',')), y = target.substr(target.find(',') + 1);

  desktop.run_output({xdotool(), "windowmove", "--sync", window, x, y});
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), std::optional<int>(0)) << read_or_empty(desktop.log());
  EXPECT_NE(desktop.program_log().find("[INFO][quire_mark_desktop_lib] SIGTERM received: asking the application to exit"),
            std::string::npos)
      << desktop.program_log();
  // The page confirmed: the exit did not go ahead on the ten seconds' fallback.
  EXPECT_EQ(desktop.program_log().find("exit coordination timed out"), std::string::npos) << desktop.program_log();
  program.reset();

  std::filesystem::remove(desktop.probe() / "page.txt");
  ASSERT_FALSE(open_program_window(desktop, program).empty());
  // The page's first text may come before the window manager has placed the reopened window: wait for it.
  bool placed = false;
  const std::string reopened = wait_for([&] { return desktop.page(); },
                                        std::regex("Window position\\s+" + x + "," + y + "\\b"), placed);
  EXPECT_TRUE(placed) << "the window did not reopen at " << target << "\n" << reopened;
#endif
}

// At a display scale of 2 the window opens at its default size (1200x800 logical pixels), tells the window
// manager only its minimum (900x600 logical), follows a resize the window manager makes, and opens at that
// size, saved as the program ended, at the next start. All sizes are read in pixels of the screen.
TEST_F(WindowHostScaledDesktop, TheWindowOpensAtItsSizeFollowsAResizeAndReopensAtIt) {
#ifdef QM_HAVE_GTK_HOST
  VirtualDesktop& desktop = *this->desktop;
  EXPECT_EQ(window_size(desktop, window), "2400x1600");
  const std::string hints = desktop.run_output({"/usr/bin/xprop", "-id", window, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 1800 by 1200"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;

  desktop.run_output({xdotool(), "windowsize", "--sync", window, "2000", "1400"});
  bool ok = false;
  const std::string resized = wait_for([&] { return window_size(desktop, window); }, std::regex("^2000x1400$"), ok);
  EXPECT_TRUE(ok) << "the window stayed at " << resized;
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), std::optional<int>(0)) << read_or_empty(desktop.log());
  program.reset();

  std::filesystem::remove(desktop.probe() / "page.txt");
  window = open_program_window(desktop, program);
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(window_size(desktop, window), "2000x1400") << desktop.page();
#endif
}

// Signals to the program's whole process group: a terminal's Ctrl+C, and a logout's SIGTERM followed at
// once by SIGHUP (logind's session scopes). WebKit's processes, in the group too, live on until the page
// has confirmed the exit, and the program ends with 0 without the ten seconds' fallback.
TEST_F(WindowHostDesktop, SignalsToTheWholeProcessGroupLetThePageConfirmTheExit) {
#ifdef QM_HAVE_GTK_HOST
  struct Case {
    std::string what;
    std::vector<int> signals;
  };
  const Case cases[] = {{"Ctrl+C", {SIGINT}}, {"a logout", {SIGTERM, SIGHUP}}};
  VirtualDesktop& desktop = *this->desktop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!program) {
      std::filesystem::remove(desktop.probe() / "page.txt");
      ASSERT_FALSE(open_program_window(desktop, program).empty());
    }
    const std::size_t earlier_runs = desktop.program_log().size();
    for (const int s : c.signals) program->send_group_signal(s);
    EXPECT_EQ(program->wait(), std::optional<int>(0)) << read_or_empty(desktop.log());
    // Each signal is named (the program may take the two of a logout together, or one after the other).
    const std::string log = desktop.program_log().substr(earlier_runs);
    for (const int s : c.signals) {
      const std::string named =
          "[INFO][quire_mark_desktop_lib] " + std::string(shell::exit_signal_name(s)) + " received";
      EXPECT_NE(log.find(named), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("exit coordination timed out"), std::string::npos) << log;
    program.reset();
  }
#endif
}

#ifdef QM_HAVE_GTK_HOST
// The process ids of `root`'s descendants now, and whether each is still there and not a zombie.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // {pid, parent}
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_or_empty(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1) parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == out[i]) out.push_back(pid);
    }
  }
  out.erase(out.begin());
  return out;
}
bool running(pid_t pid) {
  const std::string stat = read_or_empty("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}
#endif  // QM_HAVE_GTK_HOST

// Holds a process's main thread where it stands, as a page stuck in a script holds its web process's:
// attached with ptrace and interrupted, it runs nothing more (not even the end of its connection) while
// its other threads go on. A stop with SIGSTOP would not do: the end of the program's process group would
// make the kernel continue it. Killed when the object goes.
class HeldMainThread {
 public:
  explicit HeldMainThread(pid_t pid) : pid_(pid) {
    held_ = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 && ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0;
    int status = 0;
    if (held_) held_ = ::waitpid(pid, &status, __WALL) == pid;
  }
  ~HeldMainThread() {
    if (!held_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, __WALL);
  }
  HeldMainThread(const HeldMainThread&) = delete;
  HeldMainThread& operator=(const HeldMainThread&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_;
  bool held_ = false;
};

// A page that never answers (its web process's main thread held, as a script that never ends holds it)
// and a SIGTERM: the program ends at the ten seconds' fallback with 0, and ends its web processes first:
// 3 s later none of the processes it started runs.
TEST_F(WindowHostDesktop, NoProcessOfTheProgramOutlivesItWhenThePageNeverAnswers) {
#ifdef QM_HAVE_GTK_HOST
  const std::vector<pid_t> started = descendants_of(program->pid());
  std::vector<std::unique_ptr<HeldMainThread>> held;
  for (const pid_t pid : started) {
    if (read_or_empty("/proc/" + std::to_string(pid) + "/comm").starts_with("WebKitWebProces")) {
      held.push_back(std::make_unique<HeldMainThread>(pid));
      ASSERT_TRUE(held.back()->held()) << "ptrace: " << std::strerror(errno);
    }
  }
  ASSERT_FALSE(held.empty());
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), std::optional<int>(0)) << read_or_empty(desktop->log());
  EXPECT_NE(desktop->program_log().find("exit coordination timed out"), std::string::npos) << desktop->program_log();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (const pid_t pid : started) {
    EXPECT_FALSE(running(pid)) << pid << ": " << read_or_empty("/proc/" + std::to_string(pid) + "/cmdline");
  }
#endif
}

// Started with its standard output closed (`quiremark >&-`), the program shows its page: the display's
// connection does not take the stream's number. With it a pipe nobody reads, the page shows and the
// program ends on SIGTERM as ever: the log's lines wait for the stream off the threads that log.
TEST(WindowHost, AClosedOrUnreadStandardOutputLeavesTheWindowWorking) {
#ifndef QM_HAVE_GTK_HOST
  GTEST_SKIP() << kNotInThisBuild;
#else
  if (!find_program("Xvfb") || !find_program("openbox")) {
    GTEST_SKIP() << "Xvfb and openbox are needed (Debian packages xvfb, openbox)";
  }
  for (const auto output : {Started::Output::Closed, Started::Output::UnreadPipe}) {
    SCOPED_TRACE(output == Started::Output::Closed ? "closed" : "a pipe nobody reads");
    VirtualDesktop desktop(true);
    ASSERT_TRUE(desktop.started());
    std::optional<Started> program;
    program.emplace(std::vector<std::string>{QM_EXECUTABLE_PATH}, desktop.env(), desktop.log(), -1, output);
    bool ok = false;
    const std::string text = wait_for([&] { return desktop.page(); }, std::regex(R"(Device id\s+[0-9a-f-]{36})"), ok);
    EXPECT_TRUE(ok) << text << read_or_empty(desktop.log());
    program->send_signal(SIGTERM);
    EXPECT_EQ(program->wait(), std::optional<int>(0)) << read_or_empty(desktop.log());
    EXPECT_NE(desktop.program_log().find("SIGTERM received: asking the application to exit"), std::string::npos)
        << desktop.program_log();
  }
#endif
}

// The display goes away under the running program: the window toolkit ends it with code 1, and its log
// says why first.
TEST(WindowHost, ALostDisplayIsLoggedBeforeTheProgramEnds) {
#ifndef QM_HAVE_GTK_HOST
  GTEST_SKIP() << kNotInThisBuild;
#else
  if (!find_program("Xvfb") || !find_program("xdotool")) {
    GTEST_SKIP() << "Xvfb and xdotool are needed (Debian packages xvfb, xdotool)";
  }
  VirtualDesktop desktop(false);
  ASSERT_TRUE(desktop.started());
  std::optional<Started> program;
  ASSERT_FALSE(open_program_window(desktop, program).empty());
  desktop.end_display();
  EXPECT_EQ(program->wait(), std::optional<int>(1)) << read_or_empty(desktop.log());
  EXPECT_NE(desktop.program_log().find("[ERROR][quire_mark_desktop_lib::gtk_host] the connection to the display " +
                                       desktop.display() + " was lost; the window toolkit ends the program"),
            std::string::npos)
      << desktop.program_log();
#endif
}

}  // namespace
}  // namespace qm::gtk_host
