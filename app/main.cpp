// The quiremark executable: starts the application and exits with its code.
#include <cstdio>

#include "core/log.h"

int main(int /*argc*/, char** /*argv*/) {
  qm::log::info("quire_mark_desktop_lib", "Quiremark {} starting", QM_VERSION);
  qm::log::info("quire_mark_desktop_lib", "no host is available yet; exiting");
  return 0;
}
