/* A file system whose locks and sockets fail, for the tests that start the program on one: loaded into
 * the program (LD_PRELOAD), it answers the calls on files below one folder as a network or FUSE file
 * system without them does, and passes every other call on.
 *
 *   QM_REFUSE_UNDER         the folder (canonical, absolute); nothing is refused without it
 *   QM_REFUSE_FLOCK         errno of flock(2) on a file below it (ENOLCK, EOPNOTSUPP, ...)
 *   QM_REFUSE_RECORD_LOCKS  errno of fcntl(2)'s record locks there (F_GETLK, F_SETLK, F_SETLKW and the
 *                           open-file forms), SQLite's locks on the database and its shared memory
 *   QM_REFUSE_BIND          errno of bind(2) of a Unix socket whose folder is below it (sshfs: EPERM)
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
  return real(fd, operation);
}

typedef int (*fcntl_call)(int, int, ...);

static int refused_fcntl(fcntl_call real, int fd, int cmd, void* arg) {
  const int error = refusal("QM_REFUSE_RECORD_LOCKS");
  if (error != 0 && is_record_lock(cmd) && fd_below_folder(fd)) {
    errno = error;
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

int bind(int fd, const struct sockaddr* address, socklen_t length) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (real == NULL) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  const int error = refusal("QM_REFUSE_BIND");
  if (error != 0 && address != NULL && address->sa_family == AF_UNIX) {
    const struct sockaddr_un* unix_address = (const struct sockaddr_un*)address;
    char path[sizeof unix_address->sun_path + 1];
    memcpy(path, unix_address->sun_path, sizeof unix_address->sun_path);
    path[sizeof unix_address->sun_path] = '\0';
    /* The folder the socket is made in, its links resolved ("/proc/self/fd/N/name" among them). */
    char* slash = strrchr(path, '/');
    char folder[PATH_MAX];
    if (slash != NULL) {
      *slash = '\0';
      if (realpath(path[0] != '\0' ? path : "/", folder) != NULL && below_folder(folder)) {
        errno = error;
        return -1;
      }
    }
  }
  return real(fd, address, length);
}
