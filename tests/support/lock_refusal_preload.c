/* A file system whose locks, links and sockets fail, for the tests that start the program on one: loaded
 * into the program (LD_PRELOAD), it answers the calls on files below one folder as a network or FUSE file
 * system without them does, and passes every other call on.
 *
 *   QM_REFUSE_UNDER         the folder (canonical, absolute); nothing is refused without it
 *   QM_REFUSE_FLOCK         errno of flock(2) on a file below it (ENOLCK, EOPNOTSUPP, ...)
 *   QM_FLOCK_ALWAYS         when 1, flock(2) on a file below it succeeds without locking anything: each
 *                           process takes the lock in a lock domain of its own, as through its own mount
 *   QM_REFUSE_RECORD_LOCKS  errno of fcntl(2)'s record locks there (F_GETLK, F_SETLK, F_SETLKW and the
 *                           open-file forms), SQLite's locks on the database and its shared memory
 *   QM_REFUSE_OFD_LOCKS     errno of the open-file forms alone (F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW)
 *   QM_REFUSE_LINK          errno of link(2) and linkat(2) of a file below it (exFAT: EPERM)
 *   QM_REFUSE_BIND          errno of bind(2) of a Unix socket whose folder is below it (sshfs: EPERM)
 *   QM_HOLD_BIND            a folder: the first bind(2) of a Unix socket anywhere makes the file "held"
 *                           there and waits until the test makes "release" there, then goes on
 *
 * A variable that is unset or 0 refuses nothing. Built without sanitizers, so that it needs no runtime of
 * theirs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static int refusal(const char* variable) {
  const char* value = getenv(variable);
  return value ? atoi(value) : 0;
}

static int below_folder(const char* path) {
  const char* folder = getenv("QM_REFUSE_UNDER");
  if (folder == NULL || *folder == '\0' || path == NULL) return 0;
  const size_t n = strlen(folder);
  return strncmp(path, folder, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int fd_below_folder(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return below_folder(target);
}

static int is_ofd_lock(int cmd) { return cmd == F_OFD_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW; }

static int is_record_lock(int cmd) {
  return cmd == F_GETLK || cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_GETLK || cmd == F_OFD_SETLK ||
         cmd == F_OFD_SETLKW;
}

int flock(int fd, int operation) {
  static int (*real)(int, int);
  if (real == NULL) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  const int error = refusal("QM_REFUSE_FLOCK");
  if (error != 0 && fd_below_folder(fd)) {
    errno = error;
    return -1;
  }
  if (refusal("QM_FLOCK_ALWAYS") == 1 && fd_below_folder(fd)) return 0;
  return real(fd, operation);
}

typedef int (*fcntl_call)(int, int, ...);

static int refused_fcntl(fcntl_call real, int fd, int cmd, void* arg) {
  const int error = refusal("QM_REFUSE_RECORD_LOCKS");
  if (error != 0 && is_record_lock(cmd) && fd_below_folder(fd)) {
    errno = error;
    return -1;
  }
  const int ofd_error = refusal("QM_REFUSE_OFD_LOCKS");
  if (ofd_error != 0 && is_ofd_lock(cmd) && fd_below_folder(fd)) {
    errno = ofd_error;
    return -1;
  }
  return real(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
  static fcntl_call real;
  if (real == NULL) real = (fcntl_call)dlsym(RTLD_NEXT, "fcntl");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return refused_fcntl(real, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  static fcntl_call real;
  if (real == NULL) real = (fcntl_call)dlsym(RTLD_NEXT, "fcntl64");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return refused_fcntl(real, fd, cmd, arg);
}

/* The folder of `path` (a file's name, relative to the folder `dir_fd` or the working folder), canonical,
 * in `folder`; 0 when it cannot be told. */
static int folder_of(int dir_fd, const char* path, char folder[PATH_MAX]) {
  char joined[2 * PATH_MAX];
  if (path[0] == '/' || dir_fd == AT_FDCWD) {
    snprintf(joined, sizeof joined, "%s", path);
  } else {
    char link[64];
    char base[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    const ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return 0;
    base[n] = '\0';
    snprintf(joined, sizeof joined, "%s/%s", base, path);
  }
  char* slash = strrchr(joined, '/');
  if (slash == NULL) return realpath(".", folder) != NULL;
  *slash = '\0';
  return realpath(joined[0] != '\0' ? joined : "/", folder) != NULL;
}

static int refused_link(int new_dir_fd, const char* new_path) {
  const int error = refusal("QM_REFUSE_LINK");
  char folder[PATH_MAX];
  if (error != 0 && folder_of(new_dir_fd, new_path, folder) && below_folder(folder)) {
    errno = error;
    return 1;
  }
  return 0;
}

int link(const char* old_path, const char* new_path) {
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
  if (refused_link(AT_FDCWD, new_path)) return -1;
  return real(old_path, new_path);
}

int linkat(int old_dir_fd, const char* old_path, int new_dir_fd, const char* new_path, int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*, int))dlsym(RTLD_NEXT, "linkat");
  if (refused_link(new_dir_fd, new_path)) return -1;
  return real(old_dir_fd, old_path, new_dir_fd, new_path, flags);
}

/* Holds the first bind of a Unix socket until the test lets it go (QM_HOLD_BIND). */
static void hold_first_bind(void) {
  static int held;
  const char* folder = getenv("QM_HOLD_BIND");
  if (folder == NULL || *folder == '\0' || held) return;
  held = 1;
  char marker[PATH_MAX];
  snprintf(marker, sizeof marker, "%s/held", folder);
  const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  char release[PATH_MAX];
  snprintf(release, sizeof release, "%s/release", folder);
  const struct timespec pause = {0, 10 * 1000 * 1000};
  while (access(release, F_OK) != 0) nanosleep(&pause, NULL);
}

int bind(int fd, const struct sockaddr* address, socklen_t length) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (real == NULL) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  if (address != NULL && address->sa_family == AF_UNIX) hold_first_bind();
  const int error = refusal("QM_REFUSE_BIND");
  if (error != 0 && address != NULL && address->sa_family == AF_UNIX) {
    const struct sockaddr_un* unix_address = (const struct sockaddr_un*)address;
    char path[sizeof unix_address->sun_path + 1];
    memcpy(path, unix_address->sun_path, sizeof unix_address->sun_path);
    path[sizeof unix_address->sun_path] = '\0';
    /* The folder the socket is made in, its links resolved ("/proc/self/fd/N/name" among them). */
    char folder[PATH_MAX];
    if (folder_of(AT_FDCWD, path, folder) && below_folder(folder)) {
      errno = error;
      return -1;
    }
  }
  return real(fd, address, length);
}
