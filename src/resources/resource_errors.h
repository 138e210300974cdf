// The failures the resource module answers with, one named constructor each, so that no call site spells
// a code or a message by hand. Pure functions; any thread.
#pragma once

#include "core/command_error.h"

namespace qm::resources {

// "fs/not-found" "Resource expired or released": unknown, released or expired id.
inline CommandError resource_expired_or_released() {
  return CommandError::fs_not_found("Resource expired or released");
}
// "ui/unavailable" "Temporary resource quota exceeded": 64 live resources, 1 GiB for one or 2 GiB in all;
// also 16 directory grants, and the limits of the external previews.
inline CommandError resource_quota_exceeded() {
  return CommandError::ui_unavailable("Temporary resource quota exceeded");
}
// "ui/invalid-target" with the message given: a request the resource's state or the limits refuse.
inline CommandError resource_invalid_target(std::string_view message) {
  return CommandError::ui_invalid_target(std::string(message));
}
// "ui/invalid-target" "Resource must be a regular file": a folder, link, pipe or device as a source.
inline CommandError resource_not_regular_file() { return resource_invalid_target("Resource must be a regular file"); }
// "ui/invalid-target" "Resource path lies inside the application data directory".
inline CommandError resource_path_inside_data_dir() {
  return resource_invalid_target("Resource path lies inside the application data directory");
}

// "fs/permission" "a path led outside of the filesystem": a link inside a granted folder that leads out.
inline CommandError path_led_outside() { return CommandError::fs_permission("a path led outside of the filesystem"); }
// "ui/invalid-target" "Image is unsupported, invalid or exceeds resource image limits": the one failure of
// the image commands for every file they cannot or may not decode.
inline CommandError resource_image_unusable() {
  return resource_invalid_target("Image is unsupported, invalid or exceeds resource image limits");
}

}  // namespace qm::resources
