// The quiremark executable: picks the host and starts the application. `quiremark --headless` runs the
// JSON-lines host on the standard streams; the window host is not part of this build.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "context/asset_table.h"
#include "shell/context_config.h"
#include "shell/desktop_app.h"
#include "shell/dispatch_table.h"
#include "shell/fatal.h"
#include "shell/headless_host.h"
#include "shell/mobile_update.h"
#include "shell/panic_hook.h"
#include "shell/web_assets.h"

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

std::optional<std::filesystem::path> current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  bool headless = false;
  for (const auto& a : args) headless = headless || a == "--headless";
  if (!headless) {
    std::fprintf(stderr, "quiremark: this build has no window host; run it with --headless\n");
    return 2;
  }

  std::ios::sync_with_stdio(false);
  qm::shell::HeadlessHost host(std::cin, std::cout);

  qm::shell::DesktopStart start;
  start.args = std::move(args);
  start.cwd = current_directory();
  start.host = &host;
  start.build_context = [] {
    auto ctx = std::make_shared<const qm::context::AppContext>(
        qm::context::build_app_context_or_exit(std::make_unique<EmbeddedWebAssets>(qm::shell::web_asset_table())));
    return qm::shell::shell_config_from_context(std::move(ctx));
  };
  start.invoke_handler = &qm::shell::dispatch_ipc_command;
  start.manage_android_update_state = [](qm::shell::AppBuilder& b) { b.manage<qm::shell::AndroidUpdateState>(); };
  start.seams = qm::shell::default_desktop_seams();

  int code = 0;
  try {
    code = qm::shell::start_desktop_app(std::move(start));
  } catch (...) {
    // A stop of start-up: the panic hooks report it (log at Error with target "panic", then the standard
    // error stream).
    qm::shell::report_panic(qm::shell::panic_info_of(std::current_exception()));
    code = kPanicExitCode;
  }
  host.flush();
  std::fflush(nullptr);
  // Pool threads and a waiting reader may still run; the process ends here without tearing them down.
  std::_Exit(code);
}
