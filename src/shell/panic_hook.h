// The panic hook: what happens when the program meets a fault it cannot recover from (a FatalError stop,
// an exception escaping a thread). The hook chain starts with a reporter on the standard error stream;
// install_panic_logger puts a logging hook in front of it that writes "panic at {location}: {message}"
// (and "backtrace:\n…" when QM_BACKTRACE is set in the environment) at Error with target "panic" and then
// calls the hook it replaced. It also routes std::terminate through the chain, which then says the last
// words (last_words.h) before it aborts. Any thread.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace qm::shell {

struct PanicInfo {
  std::string message;   // the fault's text, or "non-string panic payload"
  std::string location;  // "file:line:column", or "<unknown>" when the fault carries none
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook and returns the previous one.
PanicHook set_panic_hook(PanicHook hook);

// Installs the logging hook (keeping the current one to call last) and the terminate handler.
void install_panic_logger();

// The message and location of a fault.
PanicInfo panic_info_of(const std::exception_ptr& fault);

// Runs the hook chain for a fault.
void report_panic(const PanicInfo& info);

}  // namespace qm::shell
