/*
 * Holds one process-wide hook pointer, stored and loaded atomically.
 */
#include "restore/files/crash_points.h"

#include <atomic>

namespace qm::restore {
namespace {
std::atomic<RestoreCrashHook> installed_restore_crash_hook{nullptr};
}  // namespace

void set_restore_crash_hook(RestoreCrashHook hook) { installed_restore_crash_hook.store(hook); }

// Relaxed order covers the pointer alone, not data another thread wrote before installing it.
RestoreCrashHook restore_crash_hook() { return installed_restore_crash_hook.load(std::memory_order_relaxed); }

}  // namespace qm::restore
