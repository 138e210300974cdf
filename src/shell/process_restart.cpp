#include "shell/process_restart.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/system_error_text.h"
#include "shell/log_setup.h"
#include "shell/process_signals.h"

namespace qm::shell {

std::vector<std::string> own_process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string own_program_file() {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink("/proc/self/exe", ec).native();
  if (ec || target.empty() || target.ends_with(" (deleted)")) return "/proc/self/exe";
  return target;
}

void restart_process() {
  std::vector<std::string> args = own_process_arguments();
  if (args.empty()) {
    log::error("quire_mark_desktop_lib", "restart failed: the program's arguments cannot be read");
    return;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = own_program_file();
  // Whatever is buffered for the standard streams belongs to this run.
  flush_log_echo(kLogEchoFlushBound);
  std::fflush(nullptr);
  // An exit signal that this run took asked for its end: no run follows it. One that comes from here on
  // is the next run's to read.
  if (const std::optional<int> signal_number = leave_exit_signals_to_exec()) {
    log::info("quire_mark_desktop_lib", "restart dropped: {} asked the program to exit", exit_signal_name(*signal_number));
    return;
  }
  const sigset_t mask = prepare_signals_for_exec();
  ::execv(program.c_str(), argv.data());
  const int error = errno;
  // This run goes on to its end: its signals as they were.
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ignore_broken_pipes();
  take_exit_signals_again();
  log::error("quire_mark_desktop_lib", "restart failed: {}", system_error_message(error));
}

}  // namespace qm::shell
