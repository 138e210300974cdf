// The mobile updater's two commands as the desktop program answers them: "android_update_check" finds no
// update and "android_update_install" refuses. Their managed state, AndroidUpdateState, is registered first
// in the builder's order so that the commands find it; on the desktop nothing reads, locks or fills it.
//
// Both handlers are task rows of the dispatch table and run on the task runtime; they touch neither the
// network, the database nor the state's lock, and log nothing.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_fwd.h"

namespace qm::commands {

inline constexpr std::string_view kAndroidUpdatesUnavailable = "Android updates are unavailable on this platform";

// An update found by a mobile check: {currentVersion, version}. The desktop never makes one.
struct AndroidUpdateInfo {
  std::string current_version;
  std::string version;
};

// The pending mobile update behind its lock; empty for the life of a desktop process.
struct AndroidUpdateState {
  std::mutex mu;
  std::optional<AndroidUpdateInfo> pending;
};

shell::Reply android_update_check(CommandCall& call);    // -> null
shell::Reply android_update_install(CommandCall& call);  // -> rejects with kAndroidUpdatesUnavailable

}  // namespace qm::commands