#include "shell/log_setup.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "shell/log_file.h"

namespace qm::shell {

TargetLevels::TargetLevels(log::Level default_level, std::vector<std::pair<std::string, log::Level>> per_target)
    : default_level_(default_level), per_target_(std::move(per_target)) {}

TargetLevels TargetLevels::application() {
  using log::Level;
  namespace t = log_targets;
  return TargetLevels(Level::Info, {{std::string(t::kHttpProtocol), Level::Warn},
                                    {std::string(t::kHttpClient), Level::Warn},
                                    {std::string(t::kTls), Level::Warn},
                                    {std::string(t::kWindowToolkit), Level::Warn},
                                    {std::string(t::kTracing), Level::Warn},
                                    {std::string(t::kWebSocket), Level::Warn},
                                    {std::string(t::kUpdater), Level::Info}});
}

bool TargetLevels::allows(log::Level level, std::string_view target) const {
  log::Level threshold = default_level_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [name, lvl] : per_target_) {
    const bool match = target == name || (target.size() > name.size() + 2 && target.starts_with(name) &&
                                          target.substr(name.size(), 2) == "::");
    if (match && (!found || name.size() > best)) {
      threshold = lvl;
      best = name.size();
      found = true;
    }
  }
  return static_cast<int>(level) >= static_cast<int>(threshold);
}

namespace {
std::mutex g_installed_mu;
std::vector<int> g_installed;
}  // namespace

void uninstall_logging() {
  std::lock_guard lock(g_installed_mu);
  for (int id : g_installed) log::remove_sink(id);
  g_installed.clear();
}

void install_logging(const std::filesystem::path& log_dir, LogEcho echo) {
  uninstall_logging();
  std::lock_guard lock(g_installed_mu);
  auto levels = std::make_shared<TargetLevels>(TargetLevels::application());
  auto file = std::make_shared<LogFile>(log_dir);
  log::set_max_level(log::Level::Info);
  g_installed.push_back(log::add_sink([levels, file](const log::Record& r) {
    if (levels->allows(r.level, r.target)) file->write(r);
  }));
  std::FILE* stream = echo == LogEcho::Stdout ? stdout : stderr;
  g_installed.push_back(log::add_sink([levels, stream](const log::Record& r) {
    if (!levels->allows(r.level, r.target)) return;
    const std::string line = log::format_line(r) + "\n";
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
  }));
}

}  // namespace qm::shell
