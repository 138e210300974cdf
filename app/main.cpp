// The quiremark executable: picks the host and starts the application. The window host (GTK and
// WebKitGTK, a module loaded only for it) runs when it was built and a display can be opened; otherwise,
// and always with `--headless`, the JSON-lines host runs on the standard streams.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "context/app_context.h"
#include "context/asset_table.h"
#include "shell/context_config.h"
#include "app/desktop_app.h"
#include "app/dispatch_table.h"
#include "shell/fatal.h"
#include "shell/headless_host.h"
#include "shell/last_words.h"
#include "shell/log_setup.h"
#include "commands/mobile_update_commands.h"
#include "core/launch_arguments.h"
#include "shell/opener.h"
#include "shell/panic_hook.h"
#include "shell/process_signals.h"
#include "shell/web_assets.h"
#include "shell/window_host.h"

namespace {

constexpr int kPanicExitCode = 101;
// The embedded web application as the application context carries it.
class EmbeddedWebAssets final : public qm::context::AssetTable {
 public:
  explicit EmbeddedWebAssets(const qm::shell::WebAssetTable& table) : table_(table) {}

  std::optional<std::string> get(std::string_view key) const override {
    const qm::shell::WebAsset* asset = table_.get(key);
    if (asset == nullptr) return std::nullopt;
    const qm::shell::Bytes bytes = qm::shell::decompress_web_asset(*asset);
    return std::string(bytes.begin(), bytes.end());
  }

  void iterate(const std::function<void(std::string_view key, std::string_view bytes)>& visit) const override {
    for (const auto& asset : table_.assets()) {
      visit(asset.path, std::string_view(reinterpret_cast<const char*>(asset.content.data()), asset.content.size()));
    }
  }

  std::vector<std::string_view> csp_hashes(std::string_view html_key) const override {
    std::vector<std::string_view> out(table_.script_hashes().begin(), table_.script_hashes().end());
    for (std::string_view h : table_.page_hashes_of(html_key)) out.push_back(h);
    return out;
  }

 private:
  const qm::shell::WebAssetTable& table_;
};

// Raises the soft limit of open descriptors to the hard one. The usual soft limit (1,024) is small beside
// what a library's imports, the blob store, the plugin host and the loopback API's connections may hold
// at once, and the hard limit is the program's to take. Nothing here uses select(), the one interface
// that cannot see descriptors past 1,024. A refusal leaves the limit as it was.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is not open. Started with one closed
// (`quiremark >&-`), the next file the program opens would take its number: the X connection or the
// single-instance lock would then get the lines written to the standard stream. In order, so that each
// open takes the lowest free number, the one missing.
void open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// For the tests of what ends a program whose main thread never returns to its loop: when
// QM_HOLD_MAIN_THREAD names a file, the loop's first task writes it and then holds the main thread for
// good. Normal runs never set it.
void hold_main_thread_when_asked(qm::shell::Host& host) {
  const char* marker = std::getenv("QM_HOLD_MAIN_THREAD");
  if (marker == nullptr || *marker == '\0') return;
  host.post([path = std::string(marker)] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    for (;;) ::pause();
  });
}

// The usage `--help` prints: the arguments, the options and the environment a user sets.
std::string usage_text() {
  // The extensions a book file's name ends in, on lines of their own below the argument's.
  std::string extensions = "                   ";
  std::size_t line_start = 0;
  auto add = [&](std::string_view name, std::string_view after) {
    if (extensions.size() - line_start + name.size() + after.size() + 1 > 100) {
      line_start = extensions.size() + 1;
      extensions += "\n                   ";
    }
    extensions += fmt::format(" {}{}", name, after);
  };
  for (const std::string_view e : qm::book_file_extensions()) add(fmt::format(".{}", e), ",");
  add(".fb2.zip", "");
  return fmt::format(
      "Usage: quiremark [--headless] [BOOK | quiremark://LINK]...\n"
      "       quiremark --help | --version\n"
      "\n"
      "Quiremark, a local-first reading application. It opens its window when a display is available and\n"
      "runs headless otherwise. While it runs, a later launch on the same data folder hands its books and\n"
      "links to it and ends.\n"
      "\n"
      "Arguments:\n"
      "  BOOK              a book file to open, by its path (from the working folder) or a file: URL,\n"
      "                    whose name ends in one of\n"
      "{}\n"
      "  quiremark://LINK  a deep link, handed to the page\n"
      "  Other arguments that begin with \"-\" are skipped.\n"
      "\n"
      "Options:\n"
      "  --headless        no window: JSON-line requests on the standard input, one a line (such as\n"
      "                    {{\"id\":1,\"cmd\":\"local_device_get\"}}), their replies on the standard output\n"
      "  --help            print this usage and exit\n"
      "  --version         print the program's name and version and exit\n"
      "\n"
      "Environment:\n"
      "  XDG_DATA_HOME     the data folder is $XDG_DATA_HOME/com.quiremark.app (default ~/.local/share/...)\n"
      "  XDG_STATE_HOME    the log is in $XDG_STATE_HOME/com.quiremark.app/logs (default ~/.local/state/...)\n",
      extensions);
}

// `--help` or `--version`, whichever comes first among the arguments, answered on the standard output;
// false when neither is there.
bool answered_help_or_version(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "--version") {
      const std::string text = a == "--help" ? usage_text() : fmt::format("Quiremark {}\n", QM_VERSION);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      return true;
    }
  }
  return false;
}

std::optional<std::filesystem::path> current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

}  // namespace

int main(int argc, char** argv) {
  open_missing_standard_streams();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Before anything of a run: no data folder, lock, log file or hand-over.
  if (answered_help_or_version(args)) return 0;
  // Before any thread starts, so that every thread has the same: the exit signals wait for the host's loop
  // to read them, and a write to a reader that has gone fails (EPIPE) instead of ending the program.
  qm::shell::hold_exit_signals();
  qm::shell::ignore_broken_pipes();
  // The first thread: it takes the exit signals from here on and hands them to the loop, and ends the
  // process itself when the main thread does not (process_signals.h).
  qm::shell::watch_exit_signals();
  raise_descriptor_limit();
  bool headless = false;
  for (const auto& a : args) headless = headless || a == "--headless";

  // One opener for the page's opener commands and the links the user follows out of the page.
  const std::shared_ptr<qm::shell::Opener> opener = qm::shell::xdg_opener();
  std::unique_ptr<qm::shell::Host> host;
  qm::shell::WindowHost* window_host = nullptr;
  if (!headless) {
    if (auto created = qm::shell::load_window_host(qm::shell::web_asset_table())) {
      window_host = created.get();
      window_host->set_link_opener(opener);
      host = std::move(created);
    }
  }
  qm::shell::HeadlessHost* headless_host = nullptr;
  if (!host) {
    std::ios::sync_with_stdio(false);
    static qm::json::DescriptorByteSource standard_input(STDIN_FILENO);
    auto created = std::make_unique<qm::shell::HeadlessHost>(standard_input, std::cout);
    headless_host = created.get();
    host = std::move(created);
  }

  qm::app::DesktopStart start;
  start.args = std::move(args);
  start.cwd = current_directory();
  start.host = host.get();
  start.build_context = [&] {
    auto ctx = std::make_shared<const qm::context::AppContext>(
        qm::context::build_app_context_or_exit(std::make_unique<EmbeddedWebAssets>(qm::shell::web_asset_table())));
    if (window_host != nullptr) {
      // The policy of a packaged run: the embedded pages are the application's own.
      if (ctx->config.app.security.csp) window_host->set_content_security_policy(ctx->config.app.security.csp->text);
      window_host->set_page_scripts(std::vector<std::string>(ctx->global_scripts.begin(), ctx->global_scripts.end()));
    }
    if (headless_host != nullptr && ctx->config.app.security.csp) {
      headless_host->set_content_security_policy(ctx->config.app.security.csp->text);
    }
    return qm::shell::shell_config_from_context(std::move(ctx));
  };
  start.invoke_handler = &qm::app::dispatch_ipc_command;
  start.manage_android_update_state = [](qm::shell::AppBuilder& b) { b.manage<qm::commands::AndroidUpdateState>(); };
  start.seams = qm::app::default_desktop_seams();
  start.opener = opener;

  hold_main_thread_when_asked(*host);

  int code = 0;
  try {
    code = qm::app::start_desktop_app(std::move(start));
  } catch (...) {
    // A stop of start-up: the panic hooks report it (log at Error with target "panic", then the standard
    // error stream).
    qm::shell::report_panic(qm::shell::panic_info_of(std::current_exception()));
    code = kPanicExitCode;
  }
  if (headless_host != nullptr) headless_host->flush();
  // The last log lines to their stream, unless nobody reads it.
  qm::shell::flush_log_echo(qm::shell::kLogEchoFlushBound);
  std::fflush(nullptr);
  // The last step of the run (the running instance's record in the data folder goes, so that a start
  // through another mount finds no holder named; the lock itself goes with the process).
  qm::shell::say_last_words();
  // Pool threads, a waiting reader and the web processes may still run; the process ends here without
  // tearing them down.
  std::_Exit(code);
}
