// The sanitizers' options and suppressions, built into every executable of a sanitizer build
// (QM_SANITIZE). The tests start the program as a child process with an environment of their own, so
// ASAN_OPTIONS and the like would not reach it: the options live in the executables instead. Each runtime
// calls its hook while it starts, before any constructor has run and before its interceptors work, so
// this file is compiled without instrumentation (which is why the build names the sanitizer with
// QM_SANITIZE_ADDRESS or QM_SANITIZE_THREAD) and calls nothing but getppid(2) and the runtime's own
// functions.
//
// A child program (QM_SANITIZER_REPORT_DIR is defined for it) writes its reports to
// <dir>/parent-<parent pid>.<pid> in place of its standard error, which the test that started it reads as
// the protocol or ignores: the file is always found whole, by the test that started the child (see
// child_reports.cpp) and, whoever started it, by scripts/sanitize after the run. The runtimes open the
// file only for a report, so a clean run leaves nothing there.

#include <unistd.h>

#include "sanitizer_suppressions.h"  // generated from lsan.supp and tsan.supp

namespace {

#ifdef QM_SANITIZER_REPORT_DIR
// No libc string function here: ASan's are intercepted, and the hook runs before ASan can serve them.
char* append(char* at, const char* text) {
  while (*text) *at++ = *text++;
  return at;
}

#ifdef QM_SANITIZE_ADDRESS
// Like append, but never past `end`.
char* append_within(char* at, const char* end, const char* text) {
  while (*text && at < end) *at++ = *text++;
  return at;
}
#endif

char* append_number(char* at, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *at++ = digits[--count];
  return at;
}
#endif

// `options`, followed in a child program by its report path. Each hook keeps its own buffer, filled on
// its first call.
template <unsigned Size, unsigned Length>
const char* reported([[maybe_unused]] char (&buffer)[Size], const char (&options)[Length]) {
#ifdef QM_SANITIZER_REPORT_DIR
  static_assert(Size >= Length + sizeof(":log_path=" QM_SANITIZER_REPORT_DIR "/parent-") + 20);
  if (buffer[0] == '\0') {
    char* at = append(buffer, options);
    at = append(at, ":log_path=" QM_SANITIZER_REPORT_DIR "/parent-");
    at = append_number(at, static_cast<long>(::getppid()));
    *at = '\0';
  }
  return buffer;
#else
  return options;
#endif
}

}  // namespace

// print_suppressions=0: the list of matched suppressions is no report, and printed into a child's report
// file it would make one of a clean run.
extern "C" {

#ifdef QM_SANITIZE_ADDRESS
// check_initialization_order: a global read by another unit's constructor before its own has run.
// detect_stack_use_after_return: a pointer to a frame that has returned (a task holding a caller's local).
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  static char buffer[512];
  return reported(buffer,
                  "detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1:"
                  "print_suppressions=0");
}

// UndefinedBehaviorSanitizer is a runtime of its own beside ASan, with its own report path. Its checks
// are built not to recover (-fno-sanitize-recover=undefined), so the first report ends the program. It
// takes its suppressions from a file only (sanitize/ubsan.supp, whose path the build gives).
__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  static char buffer[1024];
  return reported(buffer, "print_stacktrace=1:halt_on_error=1:print_summary=1:suppressions=" QM_UBSAN_SUPPRESSIONS);
}

#ifdef QM_SANITIZER_REPORT_DIR
// UBSan's runtime writes its reports on the standard error whatever its log_path says: it sets its report
// path through __sanitizer_set_report_path, which resolves to ASan's. Only the summary line, printed
// through ASan, reaches the report file, so the report's text and stack are written there the same way,
// when UBSan announces a report (before it ends the program).
void __ubsan_get_current_report_data(const char** kind, const char** message, const char** file,
                                     unsigned* line, unsigned* column, void** address);
void __sanitizer_report_error_summary(const char* text);
void __sanitizer_print_stack_trace();

__attribute__((visibility("default"), used)) void __ubsan_on_report() {
  const char* kind = "";
  const char* message = "";
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;
  void* address = nullptr;
  __ubsan_get_current_report_data(&kind, &message, &file, &line, &column, &address);
  char text[2048];
  char* const end = text + sizeof text - 1;
  char* at = append_within(text, end, file != nullptr ? file : "<unknown>");
  char number[24];
  at = append_within(at, end, ":");
  *append_number(number, line) = '\0';
  at = append_within(at, end, number);
  at = append_within(at, end, ":");
  *append_number(number, column) = '\0';
  at = append_within(at, end, number);
  at = append_within(at, end, ": runtime error: ");
  at = append_within(at, end, message != nullptr ? message : "");
  *at = '\0';
  __sanitizer_report_error_summary(text);
  __sanitizer_print_stack_trace();
}
#endif

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "print_suppressions=0";
}

__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return qm_sanitize::kLeakSuppressions;
}

// What the shared libraries that the executable starts with allocate as they load is theirs for the
// whole process, and LeakSanitizer leaves it out: their constructors run on the main thread after the
// executable's preinit functions and before its own constructors, so leak checking is off in that thread
// from the one to the other (a library opened later, by dlopen, is checked as all else). GLib needs this:
// its quark table starts with a block allocated then, which it leaves behind by design when the table
// grows past 2,048 quarks (a file chooser beside WebKit takes it there), and that stack ends in g_malloc,
// so no suppression could name it alone. (The next block, left behind past 4,096 quarks, would be
// reported: no test comes near.)
void __lsan_disable();
void __lsan_enable();
}  // extern "C"

namespace {
bool library_loads_ignored = false;
void ignore_library_loads() {
  __lsan_disable();
  library_loads_ignored = true;
}
__attribute__((section(".preinit_array"), used)) void (*qm_ignore_library_loads)() = &ignore_library_loads;
__attribute__((constructor(101))) void check_from_own_constructors() {
  if (library_loads_ignored) __lsan_enable();
}
}  // namespace

extern "C" {
#endif

#ifdef QM_SANITIZE_THREAD
// halt_on_error=0 (the default, said here): every race of a run is reported, and the program then ends
// with exit code 66.
// second_deadlock_stack: a lock-order inversion shows where both locks were taken.
__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  static char buffer[512];
  return reported(buffer, "halt_on_error=0:exitcode=66:second_deadlock_stack=1:print_suppressions=0");
}

__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return qm_sanitize::kThreadSuppressions;
}
#endif

}  // extern "C"
