// FatalError: a stop of start-up or of the program that the shell cannot recover from (the framework's
// "panic"). It carries the source location where it was raised; the panic logger reports it, and the
// program entry ends the process with code 101. Raise it only through fatal(); any thread.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace qm::shell {

class FatalError : public std::runtime_error {
 public:
  FatalError(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] inline void fatal(std::string message,
                               std::source_location where = std::source_location::current()) {
  throw FatalError(std::move(message), where);
}

}  // namespace qm::shell
