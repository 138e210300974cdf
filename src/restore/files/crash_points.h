// The named points of the restore's file protocol at which a test stops the process, so that it can
// prove the journal brings every interruption to the old or the restored library. The hook is a plain
// function a test installs in a forked child (where it calls _exit at the point it is after); nothing
// else ever installs one, and without one the points cost a load and a branch.
//
// The names: "before N.before" / "after N.before" and "before N.after" / "after N.after" around the
// journal copies of operation N, "before ready.json" / "after ready.json", "before install N" / "after
// install N", "before roll back N" / "after roll back N", "before retire rename" / "after retire
// rename", "after marker delete", "before recovery commit" / "after recovery commit", "before directory
// removal" / "after directory removal".
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace qm::restore {

using RestoreCrashHook = void (*)(std::string_view point);

// Installs (or, with nullptr, removes) the hook. For tests only.
void set_restore_crash_hook(RestoreCrashHook hook);
// The hook installed, or nullptr.
RestoreCrashHook restore_crash_hook();

// Passes the named point to the hook when one is installed; the name is built only for a hook.
template <class... Args>
void reach_restore_crash_point(fmt::format_string<Args...> name, Args&&... args) {
  if (const auto hook = restore_crash_hook()) hook(fmt::format(name, std::forward<Args>(args)...));
}

}  // namespace qm::restore
