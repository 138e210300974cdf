#include "shell/desktop_seams.h"

#include "desktop/desktop_shell.h"

namespace qm::shell {

DesktopSeams default_desktop_seams() {
  DesktopSeams seams;
  // Parts join here as they are built.
  desktop::fill_desktop_seams(seams);
  return seams;
}

}  // namespace qm::shell
