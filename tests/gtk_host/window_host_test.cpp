// The window host end to end: the real program under xvfb-run with a temporary XDG environment opens its
// window, the stand-in page asks for "local_device_get" over IPC and shows the device id, and the page
// probe (QM_GTK_PAGE_PROBE) writes the page's text and a snapshot. The shown id must be the database's.
// The screenshot stays in the build directory as window_host_page.png.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/files.h"
#include "core/sqlite.h"
#include "support/shell_test_support.h"

namespace qm::gtk_host {
namespace {

#ifdef QM_HAVE_GTK_HOST
using shell::testing::TempDir;

// A limit for a broken run, so that the test fails instead of hanging; not a speed goal.
constexpr auto kSafetyLimit = std::chrono::seconds(120);

std::optional<std::filesystem::path> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Runs `argv` in a process group of its own with exactly `env`, its output into `log`; waits for the end
// (killing the whole group at the safety limit). Returns the exit code, or 128 + the signal number.
int run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& log) {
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
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  ::setpgid(pid, pid);
  const auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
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

TEST(WindowHost, ThePageShowsTheDeviceIdOverIpc) {
#ifndef QM_HAVE_GTK_HOST
  GTEST_SKIP() << "the window host is not part of this build (gtk+-3.0 and webkit2gtk-4.1 were not found)";
#else
  const auto xvfb_run = find_program("xvfb-run");
  if (!xvfb_run) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb): no display server to start";
  if (!find_program("xauth")) GTEST_SKIP() << "xauth is not installed: xvfb-run cannot start a display server";

  TempDir dir;
  const auto probe = dir.path() / "probe";
  const auto runtime = dir.path() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::vector<std::string> env = {
      "XDG_DATA_HOME=" + (dir.path() / "data").string(),
      "XDG_STATE_HOME=" + (dir.path() / "state").string(),
      "XDG_CACHE_HOME=" + (dir.path() / "cache").string(),
      "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
      "XDG_RUNTIME_DIR=" + runtime.string(),
      "HOME=" + dir.path().string(),
      "PATH=/usr/bin:/bin",
      "LANG=C.UTF-8",
      std::string("QM_GTK_PAGE_PROBE=") + probe.string(),
      // Done once the device id field shows something other than its placeholder.
      "QM_GTK_PAGE_PROBE_UNTIL=Device id\\s+[^\\s\u2014]",
  };
  const auto log = dir.path() / "output.log";
  const int code = run_to_end({xvfb_run->string(), "-a", "-s", "-screen 0 1280x900x24", QM_EXECUTABLE_PATH}, env, log);
  ASSERT_EQ(code, 0) << read_or_empty(log);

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

}  // namespace
}  // namespace qm::gtk_host
