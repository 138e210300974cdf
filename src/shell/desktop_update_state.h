// DesktopUpdateState: managed state of the desktop updater — the update found by the last check, ready to
// install, behind one lock; empty at start. The updater's commands fill it in; until the updater is part
// of the build it stays empty. Any thread, under the lock.
#pragma once

#include <memory>
#include <mutex>

namespace qm::shell {

// What a check found (defined by the updater).
struct DesktopUpdate;

struct DesktopUpdateState {
  std::mutex mu;
  std::shared_ptr<DesktopUpdate> pending;
};

}  // namespace qm::shell
