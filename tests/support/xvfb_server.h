// XvfbServer: an X server of a process's own (Xvfb on a free display, 1024×768, no TCP), for the tests
// and benchmarks that run GTK in the process; stopped with the object. start_gtk_on points GTK at it.
// Made and dropped on one thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#ifdef QM_HAVE_GTK_HOST
#include <gtk/gtk.h>
#endif

namespace qm::testing_support {

class XvfbServer {
 public:
  XvfbServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XvfbServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display's name (":N"), or nothing when the server did not start.
  const std::optional<std::string>& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> display_;
};

#ifdef QM_HAVE_GTK_HOST
// Starts GTK for the process on `display`; false when it cannot.
inline bool start_gtk_on(const std::string& display) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // What GTK saves as it goes (the file chooser's last folder and size) stays in the process.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return gtk_init_check(nullptr, nullptr);
}
#endif

}  // namespace qm::testing_support
