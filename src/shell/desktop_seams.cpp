#include "shell/desktop_seams.h"

namespace qm::shell {

DesktopSeams default_desktop_seams() {
  DesktopSeams seams;
  // Parts join here as they are built.
  return seams;
}

}  // namespace qm::shell
