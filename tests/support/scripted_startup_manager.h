// ScriptedStartupManager: the start-up manager the tests drive.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/startup_manager.h"

namespace qm::desktop {

// A manager for tests: holds a flag, can fail each operation on purpose and can keep its state while
// reporting success (a system that ignores the request). Not thread-safe.
class ScriptedStartupManager final : public StartupManager {
 public:
  bool enabled = false;
  bool keep_state = false;                   // enable/disable succeed but change nothing
  std::optional<std::string> read_failure;   // is_enabled throws this text
  std::optional<std::string> change_failure; // enable/disable throw this text
  int reads = 0;
  int changes = 0;
  // Reads (1-based) that fail with read_failure_text; for failing a later read-back only.
  std::vector<int> failing_reads;
  std::string read_failure_text = "read failed";

  bool is_enabled() override;
  void enable() override { change(true); }
  void disable() override { change(false); }

 private:
  void change(bool to);
};

}  // namespace qm::desktop
