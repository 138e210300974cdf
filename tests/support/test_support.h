// Shared helpers of the tests: readable CommandError output, catching an expected error, and the
// temporary directory of support/temp_dir.h.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "core/command_error.h"
#include "support/temp_dir.h"

namespace qm {
inline void PrintTo(const CommandError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace qm

namespace qm::testing_support {

// The CommandError `f` throws, or {"none", "no error"} when it returns.
inline CommandError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e;
  }
  return CommandError("none", "no error");
}

}  // namespace qm::testing_support
