/*
 * Holds one process-wide hook and leads faults to it. on_terminate turns the exception in flight
 * into a PanicInfo and passes it to report_panic, which runs the current hook; only then come the
 * last words and the abort.
 */
#include "shell/panic_hook.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/system_error_text.h"
#include "shell/fatal.h"
#include "shell/last_words.h"

namespace qm::shell {

namespace {

// Never deleted, like the hook below, so a fault during static destruction still finds both alive.
std::mutex& hook_mutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void report_to_stderr(const PanicInfo& info) {
  std::fprintf(stderr, "panicked at %s:\n%s\n", info.location.c_str(), info.message.c_str());
  std::fflush(stderr);
}

PanicHook& current_hook() {
  static PanicHook* hook = new PanicHook(&report_to_stderr);
  return *hook;
}

bool backtrace_wanted() {
  const char* v = std::getenv("QM_BACKTRACE");
  // An empty value and "0" count as off; anything else, such as "1", turns the backtrace on.
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::string capture_backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // The symbols come as one malloc block, so a single free releases them all; when it is null the
  // loop is skipped and the text stays empty.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; symbols && i < n; ++i) {
    out += fmt::format("{:4}: {}\n", i, symbols.get()[i]);
  }
  return out;
}

[[noreturn]] void on_terminate() {
  if (auto fault = std::current_exception()) {
    report_panic(panic_info_of(fault));
  } else {
    report_panic(PanicInfo{"terminate called without an active exception", "<unknown>"});
  }
  say_last_words();
  std::abort();
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  PanicHook previous = std::move(current_hook());
  current_hook() = std::move(hook);
  return previous;
}

void install_panic_logger() {
  // The lambda needs the old hook, which is known only once set_panic_hook returns, so both share
  // a slot that is filled afterwards.
  auto previous = std::make_shared<PanicHook>();
  *previous = set_panic_hook([previous](const PanicInfo& info) {
    if (log::enabled(log::Level::Error)) {
      log::error("panic", "panic at {}: {}", info.location, info.message);
      if (backtrace_wanted()) log::error("panic", "backtrace:\n{}", capture_backtrace());
    }
    if (*previous) (*previous)(info);
  });
  std::set_terminate(&on_terminate);
}

PanicInfo panic_info_of(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const FatalError& e) {
    const auto& w = e.where();
    return PanicInfo{e.what(), fmt::format("{}:{}:{}", w.file_name(), w.line(), w.column())};
  } catch (const std::exception& e) {
    return PanicInfo{exception_text(e), "<unknown>"};
  } catch (...) {
    return PanicInfo{"non-string panic payload", "<unknown>"};
  }
}

void report_panic(const PanicInfo& info) {
  // Running a copy outside the lock lets a hook call set_panic_hook without deadlock and keeps it
  // alive if it is replaced meanwhile.
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = current_hook();
  }
  if (hook) hook(info);
}

}  // namespace qm::shell
